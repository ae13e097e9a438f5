#pragma once
// A connection that reads and writes whole datagrams. The agent's connection
// towards the viewer, the UDP sockets of the candidates and the TURN-over-TLS
// stream all offer it; the WebRTC layer runs DTLS (and SRTP/SCTP above it)
// over the agent's one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace ice {

using SocketAddr = boost::asio::ip::udp::endpoint;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual qm::Task<qm::Result<void>> connect(SocketAddr to) = 0;
  // At most one datagram per call.
  virtual qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  virtual qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) = 0;
  // Exactly one datagram per call.
  virtual qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  virtual qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) = 0;
  virtual qm::Result<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual qm::Task<qm::Result<void>> close() = 0;
  const void* as_any() const { return this; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace ice
