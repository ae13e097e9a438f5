#pragma once
// Strict IP literal reading and the canonical text forms the agent compares
// addresses by: dotted decimal for IPv4, the compressed lower-case form of
// RFC 5952 for IPv6 (no zone).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ice/packet_conn.hpp"

namespace ice {

using IpAddr = boost::asio::ip::address;

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view s);
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view s);
// A whole IPv4 literal, else a whole IPv6 literal.
std::optional<IpAddr> parse_ip(std::string_view s);
// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddr> parse_socket_addr(std::string_view s);

std::string ip_text(const IpAddr& a);
// ip_text plus ":" and the port; IPv6 in brackets.
std::string addr_text(const SocketAddr& a);

bool is_loopback(const IpAddr& a);

// Whether `got` (as a socket reports it) is the endpoint `expected` names.
// Candidates carry no zone, so an IPv6 address stored with scope 0 matches
// the same address on any interface; sockets report the interface's scope.
bool same_endpoint(const SocketAddr& expected, const SocketAddr& got);

}  // namespace ice
