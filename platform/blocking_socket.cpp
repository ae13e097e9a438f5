#include "platform/blocking_socket.hpp"

namespace platform::net {

Addr Addr::v4(std::uint32_t host_order, std::uint16_t port) {
  Addr a;
  a.ip[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.ip[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.ip[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.ip[3] = static_cast<std::uint8_t>(host_order);
  a.port = port;
  return a;
}

std::uint32_t Addr::v4_host_order() const {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

Socket::Socket(Socket&& o) noexcept : h_(o.h_) { o.h_ = -1; }
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

}  // namespace platform::net
