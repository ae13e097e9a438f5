#pragma once
// Plain blocking sockets for the few callers that run on a thread of their
// own and bound every call by socket time-outs (the router client), and for
// the test gateway that plays the router. Not for the async runtime.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::net {

// An IPv4 or IPv6 address with a port.
struct Addr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address in the first four bytes
  std::uint16_t port = 0;

  static Addr v4(std::uint32_t host_order, std::uint16_t port);
  std::uint32_t v4_host_order() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  static qm::Result<Socket> open_udp4();
  static qm::Result<Socket> open_tcp(bool v6);

  bool is_open() const;
  void close();

  // reuse: the address may be bound by other sockets too (multicast groups).
  qm::Result<void> bind(const Addr& a, bool reuse = false);
  // A time-out below 1 ms is taken as 1 ms, never as "no time-out".
  qm::Result<void> set_recv_timeout(std::chrono::milliseconds t);
  qm::Result<void> set_send_timeout(std::chrono::milliseconds t);
  // UDP: fixes the peer (no packet is sent). TCP: a connect bounded by t.
  qm::Result<void> connect(const Addr& a);
  qm::Result<void> connect_within(const Addr& a, std::chrono::milliseconds t);
  qm::Result<Addr> local_address() const;

  // A receive time-out is an error of kind timed_out; 0 bytes received means
  // the peer closed the connection.
  qm::Result<std::size_t> send(std::span<const char> b);
  qm::Result<std::size_t> recv(std::span<char> b);
  qm::Result<std::size_t> send_to(const Addr& to, std::span<const char> b);
  qm::Result<std::size_t> recv_from(std::span<char> b, Addr* from);

  qm::Result<void> listen();
  qm::Result<Socket> accept(Addr* from);
  // Joins an IPv4 multicast group on the interface that holds iface.
  qm::Result<void> join_group(std::uint32_t group, std::uint32_t iface);
  // Multicast sends leave through the interface that holds iface.
  qm::Result<void> set_multicast_interface(std::uint32_t iface);
  // True when a receive or accept would not block, false after t.
  qm::Result<bool> wait_readable(std::chrono::milliseconds t);

 private:
  explicit Socket(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;
};

// The addresses the system resolver gives for a host name or literal, for TCP.
qm::Result<std::vector<Addr>> resolve(const std::string& host, std::uint16_t port);

}  // namespace platform::net
