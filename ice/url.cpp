#include "ice/url.hpp"

#include "ice/ip.hpp"
#include "base/text.hpp"

namespace ice {

std::string_view to_string(SchemeType s) {
  switch (s) {
    case SchemeType::Stun: return "stun";
    case SchemeType::Stuns: return "stuns";
    case SchemeType::Turn: return "turn";
    case SchemeType::Turns: return "turns";
    default: return "unknown";
  }
}

std::string_view to_string(ProtoType p) {
  switch (p) {
    case ProtoType::Udp: return "udp";
    case ProtoType::Tcp: return "tcp";
    default: return "unknown";
  }
}

ProtoType proto_type_from(std::string_view s) {
  if (s == "udp") return ProtoType::Udp;
  if (s == "tcp") return ProtoType::Tcp;
  return ProtoType::Unknown;
}

namespace url {
namespace {

std::unexpected<IceError> url_fail(std::string text) { return ice_fail(IceErrorCode::ParseUrl, std::move(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hexval(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Code points an opaque host may not contain (WHATWG "forbidden host code point").
bool forbidden_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    auto amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    i = amp + 1;
    if (piece.empty()) continue;
    std::string p(piece);
    for (auto& c : p)
      if (c == '+') c = ' ';
    auto eq = p.find('=');
    std::string k = eq == std::string::npos ? p : p.substr(0, eq);
    std::string v = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    out.emplace_back(percent_decode(k), percent_decode(v));
  }
  return out;
}

IceResult<WhatwgUrl> read_whatwg(std::string_view in) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string s;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  WhatwgUrl u;
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return url_fail("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return url_fail("relative URL without a base");
  u.scheme = qm::ascii_lower(s.substr(0, i));
  ++i;
  if (s.compare(i, 2, "//") != 0) return u;  // no authority: no host
  i += 2;
  std::size_t end = s.find_first_of("/?#", i);
  if (end == std::string::npos) end = s.size();
  std::string_view auth = std::string_view(s).substr(i, end - i);
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);  // user information is dropped
  // Host and port; a bracketed IPv6 literal may hold colons.
  std::string_view host = auth, port;
  bool has_port = false;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return url_fail("invalid IPv6 address");
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return url_fail("invalid host character");
      has_port = true;
      port = rest.substr(1);
    }
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return url_fail("invalid IPv6 address");
    u.host = "[" + ip_text(IpAddr(*v6)) + "]";
  } else {
    auto colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_port = true;
    }
    for (char c : host)
      if (forbidden_host(c)) return url_fail("invalid host character");
    // Opaque host: controls and non-ASCII bytes are percent-encoded.
    for (char c : host) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7f) {
        static const char* hex = "0123456789ABCDEF";
        u.host += '%';
        u.host += hex[b >> 4];
        u.host += hex[b & 15];
      } else {
        u.host += c;
      }
    }
  }
  u.has_host = true;
  if (has_port && !port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (!is_digit(c)) return url_fail("invalid port number");
      v = v * 10 + unsigned(c - '0');
      if (v > 65535) return url_fail("invalid port number");
    }
    u.has_port = true;
    u.port = static_cast<std::uint16_t>(v);
  }
  std::size_t q = s.find('?', end);
  std::size_t frag = s.find('#', end);
  if (q != std::string::npos && (frag == std::string::npos || q < frag)) {
    u.has_query = true;
    u.query = s.substr(q + 1, (frag == std::string::npos ? s.size() : frag) - q - 1);
  }
  return u;
}

IceResult<IceUrl> parse_url(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return ice_fail(IceErrorCode::ErrInvalidUrl);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return ice_fail(IceErrorCode::ErrSchemeType);
  std::string rewritten(text.substr(0, colon));
  rewritten += "://";
  rewritten += text.substr(colon + 1);
  ICE_TRY(WhatwgUrl w, read_whatwg(rewritten));

  IceUrl u;
  if (w.scheme == "stun") u.scheme = SchemeType::Stun;
  else if (w.scheme == "stuns") u.scheme = SchemeType::Stuns;
  else if (w.scheme == "turn") u.scheme = SchemeType::Turn;
  else if (w.scheme == "turns") u.scheme = SchemeType::Turns;
  else u.scheme = SchemeType::Unknown;

  // An empty host is no host to reach.
  if (!w.has_host || w.host.empty()) return ice_fail(IceErrorCode::ErrHost);
  std::string_view h = qm::trim(w.host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  u.host = std::string(h);

  bool secure = u.scheme == SchemeType::Stuns || u.scheme == SchemeType::Turns || u.scheme == SchemeType::Unknown;
  u.port = w.has_port ? w.port : (secure ? 5349 : 3478);

  auto pairs = w.has_query ? form_pairs(w.query) : std::vector<std::pair<std::string, std::string>>{};
  switch (u.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      if (!pairs.empty()) return ice_fail(IceErrorCode::ErrStunQuery);
      u.proto = u.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      if (pairs.size() > 1) return ice_fail(IceErrorCode::ErrInvalidQuery);
      if (pairs.size() == 1) {
        if (pairs[0].first != "transport") return ice_fail(IceErrorCode::ErrInvalidQuery);
        u.proto = proto_type_from(pairs[0].second);
        if (u.proto == ProtoType::Unknown) return ice_fail(IceErrorCode::ErrProtoType);
      } else {
        u.proto = u.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      }
      break;
    default:
      return ice_fail(IceErrorCode::ErrSchemeType);
  }
  return u;
}

}  // namespace url
}  // namespace ice
