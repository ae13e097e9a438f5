#include "src/upnp/upnp.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "ice/net.hpp"

namespace upnp {
namespace {

using platform::net::Addr;
using platform::net::Socket;
using namespace std::chrono;

constexpr std::uint32_t SSDP_GROUP = (239u << 24) | (255u << 16) | (255u << 8) | 250u;
constexpr std::uint16_t SSDP_PORT = 1900;
constexpr std::size_t SSDP_BUFFER = 2048;
constexpr std::size_t READ_CHUNK = 2048;
// Connecting a UDP socket toward an address reserved for documentation makes
// the system pick the outgoing interface without sending anything.
constexpr std::uint32_t PROBE_TARGET = (192u << 24) | (0u << 16) | (2u << 8) | 1u;
constexpr std::uint16_t PROBE_PORT = 9;

std::string lossy_utf8(std::string_view s) { return qm::utf16_to_utf8(qm::utf8_to_utf16(s)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string soap_action(std::string_view action) {
  std::string a = SERVICE_TYPE;
  a += '#';
  a += action;
  return a;
}

Deadline exchange_deadline() { return steady_clock::now() + EXCHANGE_LIMIT; }

std::optional<HttpReply> soap_call(std::string_view control_url, std::string_view action, std::string body,
                                   Deadline d) {
  return http_request(control_url, "POST", soap_action(action), std::move(body), d);
}

// Header value of name (ASCII case ignored) in the header block, if present.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && qm::ascii_lower(qm::trim(line.substr(0, colon))) == name)
      return qm::trim(line.substr(colon + 1));
    at = end;
  }
  return std::nullopt;
}

int status_of(std::string_view head) {
  // "HTTP/1.x NNN" followed by a blank or the line's end.
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.size() < 12 || !starts_with(line, "HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code;
}

bool has_response_element(std::string_view body, std::string_view action) {
  std::string name(action);
  name += "Response";
  for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    if (at == 0) continue;
    char before = body[at - 1];
    std::size_t after = at + name.size();
    if (after >= body.size()) break;
    char next = body[after];
    bool opens = before == '<';
    if (before == ':') {
      // "<prefix:NameResponse": the prefix is one name between "<" and ":".
      std::size_t lt = body.rfind('<', at);
      std::string_view prefix = lt == std::string_view::npos ? std::string_view{} : body.substr(lt + 1, at - 1 - lt);
      opens = !prefix.empty() && prefix.find_first_of("<>/ \t\r\n") == std::string_view::npos;
    }
    bool ends = next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
    if (opens && ends) return true;
  }
  return false;
}

std::optional<std::uint8_t> prefix_of(std::uint32_t ip) {
  for (const auto& iface : ice::netif::read_interfaces())
    for (const auto& [addr, prefix] : iface.addrs)
      if (addr.is_v4() && addr.to_v4().to_uint() == ip && prefix <= 32) return prefix;
  return std::nullopt;
}

}  // namespace

std::string LanAddress::text() const { return dotted(ip); }

bool LanAddress::on_network(std::uint32_t other) const {
  if (prefix == 0 || prefix > 32) return false;
  std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  if ((other & mask) != (ip & mask)) return false;
  // Neither the network's own address nor its broadcast address.
  std::uint32_t host = other & ~mask;
  return prefix >= 31 || (host != 0 && host != ~mask);
}

std::string dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

std::optional<std::uint32_t> parse_dotted(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::string search_text() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
  std::string text = lossy_utf8(datagram);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = qm::trim(line.substr(0, colon));
    if (name.size() != 8 || qm::ascii_lower(name) != "location") continue;
    std::string_view value = qm::trim(line.substr(colon + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> tag_text(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::size_t at = xml.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t gt = xml.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t start = gt + 1;
  std::string close = "</" + std::string(tag) + ">";
  std::size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view content = qm::trim(xml.substr(start, end - start));
  if (content.empty()) return std::nullopt;
  return std::string(content);
}

std::optional<std::string> read_description(std::string_view description_url, std::string_view description) {
  std::string lower = qm::ascii_lower(description);
  std::size_t at = lower.find("wanipconnection");
  if (at == std::string::npos) at = lower.find("wanpppconnection");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = std::min(description.size(), at + DESCRIPTION_WINDOW);
  // A window that would end inside a character ends before it.
  while (end > at && end < description.size() && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
  auto control = tag_text(description.substr(at, end - at), "controlURL");
  if (!control) return std::nullopt;
  if (starts_with(*control, "http://") || starts_with(*control, "https://")) return control;
  if (starts_with(*control, "/")) {
    std::size_t sep = description_url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = description_url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    return std::string(description_url.substr(0, sep)) + "://" + std::string(authority) + "/" + control->substr(1);
  }
  std::size_t slash = description_url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(description_url.substr(0, slash)) + "/" + *control;
}

std::optional<Url> parse_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep) != "http") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  Url out;
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.authority = std::string(authority);
  out.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  std::string_view digits = authority.substr(colon + 1);
  if (starts_with(digits, "+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + std::uint32_t(c - '0');
    if (port > 65535) return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

std::string request_text(std::string_view method, const Url& url, const std::optional<std::string>& action,
                         std::string_view body) {
  std::string r;
  r += method;
  r += ' ';
  r += url.path;
  r += " HTTP/1.1\r\nHost: ";
  r += url.authority;
  r += "\r\nConnection: close\r\n";
  if (action) {
    r += "SOAPAction: \"";
    r += *action;
    r += "\"\r\nContent-Type: text/xml\r\n";
  }
  r += "Content-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

std::string soap_body(std::string_view action, const std::vector<std::pair<std::string, std::string>>& args) {
  std::string b = "<?xml version=\"1.0\"?>\n";
  b += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
  b += "<s:Body><u:";
  b += action;
  b += " xmlns:u=\"";
  b += SERVICE_TYPE;
  b += "\">\n";
  for (const auto& [name, value] : args) b += "<" + name + ">" + value + "</" + name + ">\n";
  b += "</u:";
  b += action;
  b += "></s:Body></s:Envelope>";
  return b;
}

std::string add_mapping_body(std::uint16_t port, std::string_view lan_ip) {
  std::string p = std::to_string(port);
  return soap_body("AddPortMapping", {{"NewRemoteHost", ""},
                                      {"NewExternalPort", p},
                                      {"NewProtocol", "UDP"},
                                      {"NewInternalPort", p},
                                      {"NewInternalClient", std::string(lan_ip)},
                                      {"NewEnabled", "1"},
                                      {"NewPortMappingDescription", MAPPING_DESCRIPTION},
                                      {"NewLeaseDuration", "3600"}});
}

std::string delete_mapping_body(std::uint16_t port) {
  return soap_body("DeletePortMapping",
                   {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}});
}

std::string external_address_body() { return soap_body("GetExternalIPAddress", {}); }

std::string mapping_entry_body(int index) {
  return soap_body("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}});
}

std::optional<HttpReply> parse_reply(std::string_view bytes, bool complete) {
  std::size_t sep = bytes.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string head = lossy_utf8(bytes.substr(0, sep));
  std::string_view raw_body = bytes.substr(sep + 4);
  HttpReply r;
  r.status = status_of(head);
  r.body = lossy_utf8(raw_body);
  r.whole = complete;
  if (auto len = header_value(head, "content-length")) {
    std::uint64_t n = 0;
    bool digits = !len->empty() && len->size() <= 12;
    for (char c : *len) {
      if (c < '0' || c > '9') digits = false;
      else n = n * 10 + std::uint64_t(c - '0');
    }
    if (!digits || raw_body.size() < n) r.whole = false;
  }
  return r;
}

bool action_succeeded(const std::optional<HttpReply>& reply, std::string_view action) {
  return reply && reply->status == 200 && reply->whole && reply->body.find("Fault") == std::string::npos &&
         has_response_element(reply->body, action);
}

qm::Result<Socket> local_socket() {
  QM_TRY(Socket s, Socket::open_udp4());
  QM_TRY_VOID(s.bind(Addr::v4(0, 0)));
  return s;
}

std::optional<LanAddress> find_lan_address() {
  auto s = local_socket();
  if (!s) return std::nullopt;
  if (!s->connect(Addr::v4(PROBE_TARGET, PROBE_PORT))) return std::nullopt;
  auto local = s->local_address();
  if (!local || local->v6) return std::nullopt;
  std::uint32_t ip = local->v4_host_order();
  if (ip == 0) return std::nullopt;
  auto prefix = prefix_of(ip);
  if (!prefix) return std::nullopt;
  return LanAddress{ip, *prefix};
}

std::optional<std::string> discover(const LanAddress& lan) {
  auto s = local_socket();
  if (!s) return std::nullopt;
  if (!s->set_recv_timeout(SSDP_WAIT)) return std::nullopt;
  // The search leaves through the interface of the network it is checked
  // against; where that cannot be set the system's choice stands.
  (void)s->set_multicast_interface(lan.ip);
  std::string search = search_text();
  auto sent = s->send_to(Addr::v4(SSDP_GROUP, SSDP_PORT), search);
  if (!sent || *sent != search.size()) return std::nullopt;
  std::array<char, SSDP_BUFFER> buf{};
  Addr from;
  auto got = s->recv_from(buf, &from);
  if (!got) return std::nullopt;
  if (from.v6 || !lan.on_network(from.v4_host_order())) return std::nullopt;
  auto location = ssdp_location(std::string_view(buf.data(), *got));
  if (!location) return std::nullopt;
  auto url = parse_url(*location);
  if (!url || url->host != dotted(from.v4_host_order())) return std::nullopt;
  return location;
}

std::optional<milliseconds> time_left(Deadline d) {
  auto now = steady_clock::now();
  if (now >= d) return std::nullopt;
  return ceil<milliseconds>(d - now);
}

bool write_all(Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), 2147483647);
    auto sent = s.send(bytes.substr(0, n));
    if (!sent || *sent == 0) return false;
    bytes.remove_prefix(*sent);
  }
  return true;
}

std::optional<HttpReply> read_reply(Socket& s, Deadline d) {
  std::string got;
  std::array<char, READ_CHUNK> buf;
  bool complete = false;
  for (;;) {
    auto left = time_left(d);
    if (!left) break;
    if (!s.set_recv_timeout(*left)) return std::nullopt;
    auto n = s.recv(buf);
    if (!n) break;
    if (*n == 0) {
      complete = true;
      break;
    }
    got.append(buf.data(), *n);
    if (got.size() > REPLY_LIMIT) break;
  }
  return parse_reply(got, complete);
}

std::optional<HttpReply> http_request(std::string_view url_text, std::string_view method,
                                      const std::optional<std::string>& soap_action,
                                      const std::optional<std::string>& body, Deadline d) {
  auto url = parse_url(url_text);
  if (!url) return std::nullopt;
  auto addrs = platform::net::resolve(url->host, url->port);
  if (!addrs || addrs->empty()) return std::nullopt;
  const Addr& to = addrs->front();
  auto left = time_left(d);
  if (!left) return std::nullopt;
  auto s = Socket::open_tcp(to.v6);
  if (!s) return std::nullopt;
  if (!s->connect_within(to, *left)) return std::nullopt;
  left = time_left(d);
  if (!left) return std::nullopt;
  if (!s->set_send_timeout(*left)) return std::nullopt;
  if (!write_all(*s, request_text(method, *url, soap_action, body ? *body : std::string()))) return std::nullopt;
  return read_reply(*s, d);
}

std::optional<std::string> find_control_url(const LanAddress& lan) {
  auto location = discover(lan);
  if (!location) return std::nullopt;
  auto reply = http_request(*location, "GET", std::nullopt, std::nullopt, exchange_deadline());
  if (!reply || reply->status != 200 || !reply->whole) return std::nullopt;
  auto control = read_description(*location, reply->body);
  if (!control) return std::nullopt;
  // The control endpoint stays where the description was served: the host
  // that answered the search, and the same port of it (another port of the
  // gateway may be a service of someone else's).
  auto from = parse_url(*location);
  auto to = parse_url(*control);
  if (!from || !to || to->host != from->host || to->port != from->port) return std::nullopt;
  return control;
}

bool delete_mapping(const PortMapping& m, Deadline d) {
  return action_succeeded(soap_call(m.control_url, "DeletePortMapping", delete_mapping_body(m.port), d),
                          "DeletePortMapping");
}

bool soap_deadline_delete(const PortMapping& m) { return delete_mapping(m, exchange_deadline()); }

std::optional<PortMapping> map_job(const std::optional<LanAddress>& lan) {
  if (!lan) return std::nullopt;
  auto control = find_control_url(*lan);
  if (!control) return std::nullopt;
  std::string lan_ip = lan->text();
  auto added = soap_call(*control, "AddPortMapping", add_mapping_body(MEDIA_PORT, lan_ip), exchange_deadline());
  if (!action_succeeded(added, "AddPortMapping")) return std::nullopt;
  auto ext = soap_call(*control, "GetExternalIPAddress", external_address_body(), exchange_deadline());
  if (!action_succeeded(ext, "GetExternalIPAddress")) return std::nullopt;
  auto ip = tag_text(ext->body, "NewExternalIPAddress");
  if (!ip || !parse_dotted(*ip)) return std::nullopt;
  return PortMapping{*ip, *control, lan_ip, MEDIA_PORT};
}

bool renew_job(const PortMapping& m) {
  return action_succeeded(
      soap_call(m.control_url, "AddPortMapping", add_mapping_body(m.port, m.lan_ip), exchange_deadline()),
      "AddPortMapping");
}

bool delete_job(const PortMapping& m) { return soap_deadline_delete(m); }

void cleanup_job(const std::optional<LanAddress>& lan) {
  if (!lan) return;
  auto control = find_control_url(*lan);
  if (!control) return;
  const std::string me = lan->text();
  const std::string port = std::to_string(MEDIA_PORT);
  for (int i = 0; i < CLEANUP_ENTRIES; ++i) {
    auto entry = soap_call(*control, "GetGenericPortMappingEntry", mapping_entry_body(i), exchange_deadline());
    // A Fault is what a gateway answers past its last entry.
    if (!action_succeeded(entry, "GetGenericPortMappingEntry")) return;
    auto desc = tag_text(entry->body, "NewPortMappingDescription");
    auto proto = tag_text(entry->body, "NewProtocol");
    auto ext_port = tag_text(entry->body, "NewExternalPort");
    auto client = tag_text(entry->body, "NewInternalClient");
    // Another computer running this program maps the same port to itself;
    // its mapping is not stale.
    if (desc && *desc == MAPPING_DESCRIPTION && proto && qm::ascii_lower(*proto) == "udp" && ext_port &&
        *ext_port == port && client && *client == me) {
      (void)soap_deadline_delete(PortMapping{"", *control, "", MEDIA_PORT});
      return;
    }
  }
}

void cleanup_job() { cleanup_job(find_lan_address()); }

}  // namespace upnp
