#include "ice/ip.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace ice {
namespace asio_ip = boost::asio::ip;

std::optional<asio_ip::address_v4> parse_ipv4(std::string_view s) {
  asio_ip::address_v4::bytes_type b{};
  std::size_t part = 0, i = 0;
  while (true) {
    if (part >= 4) return std::nullopt;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;  // no octal look-alikes
    b[part++] = static_cast<unsigned char>(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (part != 4) return std::nullopt;
  return asio_ip::address_v4(b);
}

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<asio_ip::address_v6> parse_ipv6(std::string_view s) {
  // Groups before and after a "::" gap; an IPv4 tail counts as two groups.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    auto& groups = gap ? tail : head;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && hexval(s[i]) >= 0 && i - start < 5) {
      v = v * 16 + unsigned(hexval(s[i]));
      ++i;
    }
    std::size_t len = i - start;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 at the end.
      auto v4 = parse_ipv4(s.substr(start));
      if (!v4) return std::nullopt;
      auto b = v4->to_bytes();
      groups.push_back(std::uint16_t(b[0] << 8 | b[1]));
      groups.push_back(std::uint16_t(b[2] << 8 | b[3]));
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return std::nullopt;
    groups.push_back(std::uint16_t(v));
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single ":"
    }
  }
  std::size_t n = head.size() + tail.size();
  if (gap ? n > 7 : n != 8) return std::nullopt;
  asio_ip::address_v6::bytes_type b{};
  std::size_t k = 0;
  for (auto g : head) b[k++] = std::uint8_t(g >> 8), b[k++] = std::uint8_t(g);
  k = 16 - 2 * tail.size();
  for (auto g : tail) b[k++] = std::uint8_t(g >> 8), b[k++] = std::uint8_t(g);
  return asio_ip::address_v6(b);
}

std::optional<IpAddr> parse_ip(std::string_view s) {
  if (auto v4 = parse_ipv4(s)) return IpAddr(*v4);
  if (auto v6 = parse_ipv6(s)) return IpAddr(*v6);
  return std::nullopt;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (!parse_ipv6(host)) return std::nullopt;
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (!parse_ipv4(host)) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  auto ip = parse_ip(host);
  return SocketAddr(*ip, static_cast<std::uint16_t>(p));
}

std::string ip_text(const IpAddr& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  auto b = a.to_v6().to_bytes();
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  // IPv4-mapped addresses keep the dotted tail (RFC 5952 section 5).
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  // The longest run of two or more zero groups is shortened; the first wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string addr_text(const SocketAddr& a) {
  std::string ip = ip_text(a.address());
  if (a.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(a.port());
}

bool same_endpoint(const SocketAddr& expected, const SocketAddr& got) {
  if (expected == got) return true;
  if (expected.port() != got.port() || !expected.address().is_v6() || !got.address().is_v6()) return false;
  auto e = expected.address().to_v6();
  return e.scope_id() == 0 && e.to_bytes() == got.address().to_v6().to_bytes();
}

bool is_loopback(const IpAddr& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio_ip::address_v6::loopback();
}

}  // namespace ice
