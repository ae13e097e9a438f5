#pragma once
// The network handle the agent gathers through: the interface list (read
// once, when the handle is made), UDP sockets as packet connections, name
// resolution and the multicast DNS socket. The real handle uses the
// machine's network; the simulated one (vnet.hpp) an in-memory fabric.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ice/error.hpp"
#include "ice/ip.hpp"
#include "ice/packet_conn.hpp"

namespace ice {

struct NetInterface {
  std::string name;
  std::vector<std::pair<IpAddr, std::uint8_t>> addrs;  // address and prefix length
};

class Net {
 public:
  virtual ~Net() = default;
  virtual std::vector<NetInterface> interfaces() const = 0;
  // Binds a UDP socket; a failed bind is a Util error with the system's text.
  virtual IceResult<PacketConnPtr> bind_udp(const SocketAddr& local) = 0;
  // Every address the name has (an IP literal gives itself).
  virtual qm::Task<IceResult<std::vector<IpAddr>>> resolve(std::string host, std::uint16_t port) = 0;
  // The multicast DNS socket: bound with address reuse to `local`, member of
  // 224.0.0.251 on each IPv4 interface address.
  virtual IceResult<PacketConnPtr> open_mdns(const SocketAddr& local) = 0;
  virtual bool is_simulated() const = 0;
};

using NetPtr = std::shared_ptr<Net>;

NetPtr new_real_net(boost::asio::any_io_executor ex);

// A UDP socket as a packet connection. Receive errors that one stray
// datagram or ICMP report can cause (connection reset or refused, message
// too long, network reset, unreachable) drop that datagram and reading goes
// on; only closing or a hard socket error ends a read with an error. A
// datagram larger than the caller's buffer is dropped whole, the same on
// every system.
class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket s);
  ~UdpConn() override;
  qm::Task<qm::Result<void>> connect(SocketAddr to) override;
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override;
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  qm::Result<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override;
  qm::Task<qm::Result<void>> close() override;

  static bool is_transient(const boost::system::error_code& ec);
  // Room for the largest datagram UDP can carry.
  static constexpr std::size_t kWholeDatagram = 65536;

 private:
  class Room;
  mutable std::mutex mu_;
  // The receive room a read borrows when its buffer is smaller than any
  // datagram (one read at a time; another gets a room of its own).
  std::unique_ptr<std::uint8_t[]> spare_;
  bool spare_lent_ = false;
  boost::asio::ip::udp::socket sock_;
  bool closed_ = false;
  std::optional<SocketAddr> remote_;
};

// Platform facilities.
namespace netif {
// The machine's interfaces that are up, with their unicast addresses.
std::vector<NetInterface> read_interfaces();
}  // namespace netif
namespace sockopt {
// Switches off the reports of earlier ICMP errors that Windows delivers as
// receive errors on UDP sockets (nothing to do elsewhere).
void quiet_udp_errors(boost::asio::ip::udp::socket& s);
// The agent's sockets are its own: no child process the host starts gets a
// copy (which would keep the port bound after the agent let it go).
void keep_from_children(std::intptr_t native);
template <class S>
void keep_socket_from_children(S& s) {
  if (s.is_open()) keep_from_children(static_cast<std::intptr_t>(s.native_handle()));
}
}  // namespace sockopt

}  // namespace ice
