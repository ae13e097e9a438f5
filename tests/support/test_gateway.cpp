#include "tests/support/test_gateway.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_gateway {
namespace {

using platform::net::Addr;
using platform::net::Socket;
using namespace std::chrono;

constexpr std::uint32_t SSDP_GROUP = (239u << 24) | (255u << 16) | (255u << 8) | 250u;

std::uint32_t ip_of(const std::string& dotted) {
  std::uint32_t out = 0;
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = dotted.find('.', at);
    out = (out << 8) | std::uint32_t(std::stoul(dotted.substr(at, dot - at)));
    at = dot + 1;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The text of <name>...</name> in a request body; the gateway reads only
// what the host under test writes.
std::string arg(const std::string& body, const std::string& name) {
  std::size_t a = body.find("<" + name + ">");
  if (a == std::string::npos) return {};
  a += name.size() + 2;
  std::size_t b = body.find("</" + name + ">", a);
  return b == std::string::npos ? std::string() : body.substr(a, b - a);
}

std::string header(const std::string& head, const std::string& name) {
  std::string l = lower(head);
  std::size_t at = l.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  std::size_t end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

const char* ENVELOPE_OPEN =
    "<?xml version=\"1.0\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
const char* ENVELOPE_CLOSE = "</s:Body>\r\n</s:Envelope>\r\n";
const char* SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string response(const std::string& action, const std::vector<std::pair<std::string, std::string>>& out) {
  std::string b = ENVELOPE_OPEN;
  b += "<u:" + action + "Response xmlns:u=\"" + SERVICE + "\">\r\n";
  for (const auto& [k, v] : out) b += "<" + k + ">" + v + "</" + k + ">\r\n";
  b += "</u:" + action + "Response>\r\n";
  b += ENVELOPE_CLOSE;
  return b;
}

std::string upnp_error(int code, const std::string& text) {
  std::string b = ENVELOPE_OPEN;
  b += "<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
       "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>" +
       std::to_string(code) + "</errorCode>\r\n<errorDescription>" + text +
       "</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>\r\n";
  b += ENVELOPE_CLOSE;
  return b;
}

std::string reply(int status, const std::string& body, bool truncate = false) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nServer: Test/1.0 UPnP/1.1 TestIGD/1.0\r\n\r\n";
  r += truncate ? body.substr(0, body.size() / 2) : body;
  return r;
}

std::string builtin_description() {
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
         "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n"
         "<device>\r\n"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n"
         "<friendlyName>Test gateway</friendlyName>\r\n"
         "<manufacturer>Tests</manufacturer>\r\n"
         "<modelName>Test IGD</modelName>\r\n"
         "<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>\r\n"
         "<serviceList><service>\r\n"
         "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>\r\n"
         "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>\r\n"
         "<controlURL>/ctl/L3F</controlURL>\r\n<eventSubURL>/evt/L3F</eventSubURL>\r\n<SCPDURL>/L3F.xml</SCPDURL>\r\n"
         "</service></serviceList>\r\n"
         "<deviceList><device>\r\n"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\r\n"
         "<friendlyName>WANDevice</friendlyName>\r\n"
         "<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>\r\n"
         "<serviceList><service>\r\n"
         "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>\r\n"
         "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>\r\n"
         "<controlURL>/ctl/CmnIfCfg</controlURL>\r\n<eventSubURL>/evt/CmnIfCfg</eventSubURL>\r\n"
         "<SCPDURL>/WANCfg.xml</SCPDURL>\r\n"
         "</service></serviceList>\r\n"
         "<deviceList><device>\r\n"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\r\n"
         "<friendlyName>WANConnectionDevice</friendlyName>\r\n"
         "<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>\r\n"
         "<serviceList><service>\r\n"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>\r\n"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>\r\n"
         "<controlURL>/ctl/IPConn</controlURL>\r\n"
         "<eventSubURL>/evt/IPConn</eventSubURL>\r\n"
         "<SCPDURL>/WANIPCn.xml</SCPDURL>\r\n"
         "</service></serviceList>\r\n"
         "</device></deviceList>\r\n"
         "</device></deviceList>\r\n"
         "</device>\r\n"
         "</root>\r\n";
}

}  // namespace

bool on_test_lan() {
  const char* v = std::getenv("QM_TEST_LAN");
  return v && std::string(v) == "1";
}

bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

std::string gateway_ip() { return under_wine() ? HOST_IP : LAN_IP; }

Gateway::Gateway(Script s) : script_(std::move(s)) {
  auto ssdp = Socket::open_udp4();
  auto http = Socket::open_tcp(false);
  if (!ssdp || !http) return;
  if (!ssdp->bind(Addr::v4(0, 1900), true) || !ssdp->join_group(SSDP_GROUP, ip_of(HOST_IP))) return;
  if (!http->bind(Addr::v4(ip_of(gateway_ip()), 0), true) || !http->listen()) return;
  auto local = http->local_address();
  if (!local) return;
  http_port_ = local->port;
  ssdp_sock_ = std::move(*ssdp);
  http_sock_ = std::move(*http);
  started_ = true;
  ssdp_ = std::thread([this] { ssdp_loop(); });
  http_ = std::thread([this] { http_loop(); });
}

Gateway::~Gateway() {
  stop_ = true;
  if (ssdp_.joinable()) ssdp_.join();
  if (http_.joinable()) http_.join();
  for (auto& t : conns_) t.join();
}

std::string Gateway::description_url() const {
  return "http://" + gateway_ip() + ":" + std::to_string(http_port_) + "/rootDesc.xml";
}

void Gateway::set_script(Script s) {
  std::lock_guard g(m_);
  script_ = std::move(s);
}

void Gateway::add_entry(Entry e) {
  std::lock_guard g(m_);
  entries_.push_back(std::move(e));
}

std::vector<Entry> Gateway::entries() {
  std::lock_guard g(m_);
  return entries_;
}

std::vector<std::string> Gateway::calls() {
  std::lock_guard g(m_);
  return calls_;
}

std::vector<std::string> Gateway::wait_calls(std::size_t n, milliseconds t) {
  auto end = steady_clock::now() + t;
  for (;;) {
    auto c = calls();
    if (c.size() >= n || steady_clock::now() >= end) return c;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

void Gateway::ssdp_loop() {
  std::array<char, 4096> buf;
  while (!stop_) {
    auto ready = ssdp_sock_.wait_readable(milliseconds(50));
    if (!ready || !*ready) continue;
    Addr from;
    auto n = ssdp_sock_.recv_from(buf, &from);
    if (!n) continue;
    std::string msg(buf.data(), *n);
    if (msg.rfind("M-SEARCH", 0) != 0 || msg.find("InternetGatewayDevice:1") == std::string::npos) continue;
    ++searches_;
    Script s;
    {
      std::lock_guard g(m_);
      s = script_;
    }
    if (!s.answer_ssdp) continue;
    std::string location = s.location.empty() ? description_url() : s.location;
    std::string answer =
        "HTTP/1.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=120\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "EXT:\r\n"
        "SERVER: Test/1.0 UPnP/1.1 TestIGD/1.0\r\n"
        "LOCATION: " +
        location + "\r\n\r\n";
    auto out = Socket::open_udp4();
    if (!out || !out->bind(Addr::v4(ip_of(s.ssdp_from.empty() ? gateway_ip() : s.ssdp_from), 0))) continue;
    (void)out->send_to(from, answer);
  }
}

void Gateway::http_loop() {
  while (!stop_) {
    auto ready = http_sock_.wait_readable(milliseconds(50));
    if (!ready || !*ready) continue;
    auto c = http_sock_.accept(nullptr);
    if (!c) continue;
    conns_.emplace_back([this, s = std::move(*c)]() mutable { serve(std::move(s)); });
  }
}

void Gateway::serve(Socket s) {
  std::string req;
  std::array<char, 2048> buf;
  (void)s.set_recv_timeout(milliseconds(2000));
  std::size_t need = std::string::npos;
  while (req.size() < 65536) {
    std::size_t head_end = req.find("\r\n\r\n");
    if (head_end != std::string::npos && need == std::string::npos) {
      std::string len = header(req.substr(0, head_end + 2), "content-length");
      need = head_end + 4 + (len.empty() ? 0 : std::stoul(len));
    }
    if (need != std::string::npos && req.size() >= need) break;
    auto n = s.recv(buf);
    if (!n || *n == 0) return;
    req.append(buf.data(), *n);
  }
  Fault fault = Fault::none;
  std::string out = answer(req, &fault);
  if (fault == Fault::silent) {
    for (int i = 0; i < 200 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(25));
    return;
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    auto n = s.send(rest);
    if (!n || *n == 0) return;
    rest.remove_prefix(*n);
  }
}

std::string Gateway::answer(const std::string& req, Fault* fault) {
  std::size_t head_end = req.find("\r\n\r\n");
  std::string head = req.substr(0, head_end + 2);
  std::string body = head_end == std::string::npos ? std::string() : req.substr(head_end + 4);
  std::lock_guard g(m_);
  if (req.rfind("GET ", 0) == 0) {
    calls_.push_back("GET");
    if (script_.description_status != 200) return reply(script_.description_status, "<html>no</html>");
    return reply(200, script_.description.empty() ? builtin_description() : script_.description);
  }
  std::string action = header(head, "soapaction");
  action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
  action = action.substr(action.find('#') + 1);
  calls_.push_back(action);
  auto f = script_.faults.find(action);
  *fault = f == script_.faults.end() ? Fault::none : f->second;
  switch (*fault) {
    case Fault::none: break;
    case Fault::silent: return {};
    case Fault::status_500: return reply(500, "<html><body>Internal error</body></html>");
    case Fault::status_404: return reply(404, "<html><body>Not here</body></html>");
    case Fault::soap_fault: return reply(500, upnp_error(501, "ActionFailed"));
    case Fault::no_element: return reply(200, std::string(ENVELOPE_OPEN) + ENVELOPE_CLOSE);
    case Fault::huge: return reply(200, std::string(1 << 20, 'x'));
    case Fault::truncated: break;
  }
  bool cut = *fault == Fault::truncated;
  auto same = [&](const Entry& e) {
    return e.external_port == arg(body, "NewExternalPort") && lower(e.protocol) == lower(arg(body, "NewProtocol"));
  };
  if (action == "GetExternalIPAddress")
    return reply(200, response(action, {{"NewExternalIPAddress", script_.external_ip}}), cut);
  if (action == "AddPortMapping") {
    Entry e{arg(body, "NewRemoteHost"),     arg(body, "NewExternalPort"),  arg(body, "NewProtocol"),
            arg(body, "NewInternalPort"),   arg(body, "NewInternalClient"), arg(body, "NewEnabled"),
            arg(body, "NewPortMappingDescription"), arg(body, "NewLeaseDuration")};
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (it != entries_.end() && it->internal_client != e.internal_client)
      return reply(500, upnp_error(718, "ConflictInMappingEntry"));
    if (!cut) {
      if (it != entries_.end()) *it = e;
      else entries_.push_back(e);
    }
    return reply(200, response(action, {}), cut);
  }
  if (action == "DeletePortMapping") {
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (it == entries_.end()) return reply(500, upnp_error(714, "NoSuchEntryInArray"));
    if (!cut) entries_.erase(it);
    return reply(200, response(action, {}), cut);
  }
  if (action == "GetGenericPortMappingEntry") {
    std::size_t i = std::stoul("0" + arg(body, "NewPortMappingIndex"));
    if (i >= entries_.size()) return reply(500, upnp_error(713, "SpecifiedArrayIndexInvalid"));
    const Entry& e = entries_[i];
    return reply(200,
                 response(action, {{"NewRemoteHost", e.remote_host},
                                   {"NewExternalPort", e.external_port},
                                   {"NewProtocol", e.protocol},
                                   {"NewInternalPort", e.internal_port},
                                   {"NewInternalClient", e.internal_client},
                                   {"NewEnabled", e.enabled},
                                   {"NewPortMappingDescription", e.description},
                                   {"NewLeaseDuration", e.lease}}),
                 cut);
  }
  return reply(500, upnp_error(401, "Invalid Action"));
}

}  // namespace test_gateway
