#pragma once
// Our TURN client (RFC 8656 with long-term credentials): one allocation on
// one server, over a UDP socket or a stream connection (TCP or TLS, framed by
// the connection itself), with its refreshes, permissions and channel
// bindings. The relayed connection it hands out is the packet connection of
// a relay candidate: what the agent sends to a peer goes through the server,
// and what peers send to the relayed address comes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "ice/candidate.hpp"
#include "ice/net.hpp"
#include "ice/stun.hpp"

namespace ice::turn {

// A reader of this size never meets a TURN message cut short.
inline constexpr std::size_t kReadBuffer = 65536;
// One request waits this long for its answer, retransmissions included.
inline constexpr std::chrono::seconds kTransactionLimit{10};
// Datagrams from peers that the reader has not taken yet; more are dropped.
inline constexpr std::size_t kInboundQueue = 512;
// Our first retransmission time-out on UDP; each later one doubles, up to
// kMaxRto.
inline constexpr std::chrono::milliseconds kDefaultRto{250};
inline constexpr std::chrono::milliseconds kMaxRto{2000};
// Permissions last 300 s and channel bindings 600 s on the server; ours are
// renewed well before.
inline constexpr std::chrono::seconds kPermissionRefresh{240};
// The lifetime we ask for. Whatever lifetime a relay grants, refreshes come
// no closer together than kMinRefresh (a relay that grants seconds would
// otherwise have us refresh in a tight loop) and no further apart than what
// we asked for allows, a minute before it runs out.
inline constexpr std::chrono::seconds kRequestedLifetime{600};
inline constexpr std::chrono::seconds kMinRefresh{30};
inline constexpr std::chrono::seconds kMaxRefresh{kRequestedLifetime - std::chrono::seconds(60)};

// The wait before the next refresh of an allocation granted `lifetime`.
qm::Clock::Dur refresh_wait(std::chrono::seconds lifetime);

struct ClientConfig {
  std::string stun_server;  // unused: the relay is the only server
  std::string turn_server;  // "host:port", an IPv6 literal without brackets
  std::string username;
  std::string password;
  std::string realm;     // empty: the server's
  std::string software;  // empty: none sent
  qm::Clock::Dur rto{0};  // 0: kDefaultRto
  PacketConnPtr conn;
  NetPtr net;
  qm::Clock* clock = nullptr;  // default: the real clock
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

// Resolves the server address through the network handle, in the family of
// the connection's local address.
qm::Task<IceResult<ClientPtr>> create(ClientConfig config);

// ChannelData framing (RFC 8656 section 12): a 4-byte header (channel number,
// length) and the data, padded to 4 bytes on streams.
std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool padded);
struct ChannelFrame {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> data;
};
std::optional<ChannelFrame> read_channel_data(std::span<const std::uint8_t> b);

class Client final : public TurnClientHandle, public std::enable_shared_from_this<Client> {
 public:
  Client(ClientConfig config, SocketAddr server, boost::asio::any_io_executor ex);
  ~Client() override;

  // Starts the receive loop on the connection.
  IceResult<void> listen();
  // Asks for the allocation (UDP relay); on success the relayed connection,
  // whose local address is the relayed transport address.
  qm::Task<IceResult<PacketConnPtr>> allocate();
  // Gives the allocation back (a refresh with lifetime 0, bounded) and ends
  // the loops, the relayed connection and the connection to the server.
  // Safe to call more than once.
  qm::Task<void> close() override;
  // Ends the refreshes and the relayed connection's reads at once.
  void stop() override;

  SocketAddr server() const { return server_; }
  std::optional<SocketAddr> relayed() const;
  // The lifetime the server granted last; refresh_wait() of it tells when
  // the next refresh comes.
  std::chrono::seconds lifetime() const;

  // Used by the relayed connection.
  qm::Task<IceResult<std::size_t>> send_to_peer(std::span<const std::uint8_t> data, SocketAddr peer);
  qm::Task<IceResult<std::pair<std::size_t, SocketAddr>>> recv_from_peer(std::span<std::uint8_t> buf);

 private:
  struct Pending;
  struct Peer;

  qm::Task<void> receive_loop();
  qm::Task<void> refresh_loop();
  qm::Task<void> bind_peer(SocketAddr peer);
  void handle(std::span<const std::uint8_t> b);
  // One request with the long-term credential once the server asked for it
  // (401, and 438 for a stale nonce); the answer, success or error class.
  template <class Fill>
  qm::Task<IceResult<stun::Message>> request(std::uint16_t method, Fill fill);
  qm::Task<IceResult<stun::Message>> transact(std::vector<std::uint8_t> msg, const stun::TransactionId& tid);
  qm::Task<IceResult<void>> send_raw(std::span<const std::uint8_t> b);
  bool stream() const;
  qm::Clock& clk() const { return *cfg_.clock; }

  ClientConfig cfg_;
  SocketAddr server_;
  boost::asio::any_io_executor ex_;
  qm::Chan<char> stop_;  // closed once, at close()

  mutable std::mutex mu_;
  std::string realm_;
  std::string nonce_;
  std::string key_;  // MD5(username:realm:password) once the realm is known
  std::map<stun::TransactionId, std::shared_ptr<Pending>> pending_;
  std::map<SocketAddr, std::shared_ptr<Peer>> peers_;
  std::map<std::uint16_t, SocketAddr> channels_;
  std::uint16_t next_channel_ = 0x4000;
  std::optional<SocketAddr> relayed_;
  std::chrono::seconds lifetime_{600};
  bool listening_ = false;
  bool closed_ = false;
  qm::Chan<std::pair<std::vector<std::uint8_t>, SocketAddr>> inbound_;
};

}  // namespace ice::turn
