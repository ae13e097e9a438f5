#pragma once
// TURN servers reached over a stream (TLS on TCP for "turns" URLs, plain TCP
// for the client's own tests): the connect with its per-address limits and
// log lines, and the packet connection that cuts the byte stream into whole
// TURN messages (RFC 8656 section 12.5: STUN by its header, ChannelData by
// its 4-byte header, padded to 4 bytes).
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "ice/error.hpp"
#include "ice/packet_conn.hpp"

namespace ice::turns {

// What the host hands down for relays over TLS: a fresh client configuration
// for every connection (the same built-in roots as the website connection)
// and the rule that puts the server name on a connection (SNI and the name
// the certificate must carry; an IP literal is checked as an address).
struct RelayTls {
  std::function<std::shared_ptr<SSL_CTX>()> config;
  std::function<qm::Result<void>(SSL*, std::string_view host)> set_server_name;
};

inline constexpr std::chrono::seconds kConnectLimit{5};
// A relay that takes the TCP connection but never finishes the handshake
// must not hold gathering open.
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr int kSendBuffer = 98304;
inline constexpr std::size_t kReadStep = 2048;
inline constexpr std::size_t kMaxFrame = 65535;

// The length of the TURN message at the front of `pending`: 0 while its
// header is incomplete; "relay framing" for bytes that no TURN message
// starts with, or a frame over kMaxFrame.
qm::Result<std::size_t> frame_length(std::span<const std::uint8_t> pending);

// One byte stream, as the framed connection reads and writes it.
class StreamIo : public std::enable_shared_from_this<StreamIo> {
 public:
  virtual ~StreamIo() = default;
  // 0 at the end of the stream.
  virtual qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Closes the stream; a read or write under way ends with an error.
  virtual void shut() = 0;
};

// The framed connection over one stream. Reads give one whole message each
// (a message longer than the caller's buffer is an error, never cut); sends
// write one whole message each and report the send rate every 5 s or more.
PacketConnPtr framed_conn(std::shared_ptr<StreamIo> io, SocketAddr local, SocketAddr remote,
                          qm::Clock& clock = qm::real_clock());

// Connects to the relay over TLS: every address of the host, IPv4 first, one
// after another, each TCP connect within kConnectLimit and each handshake
// within kHandshakeLimit. Closing `stop` gives up at once, with no more log
// lines.
qm::Task<IceResult<PacketConnPtr>> connect_relay(std::string host, std::uint16_t port, RelayTls tls,
                                                 qm::Clock& clock = qm::real_clock(),
                                                 qm::Chan<char> stop = qm::Chan<char>(boost::asio::any_io_executor{}));

// The same over plain TCP (no log lines of its own).
qm::Task<IceResult<PacketConnPtr>> connect_relay_tcp(std::string host, std::uint16_t port,
                                                     qm::Clock& clock = qm::real_clock());

// "a.b.c.d:port" or "[v6]:port", as the log lines write addresses.
std::string addr_text(const boost::asio::ip::address& ip, std::uint16_t port);

}  // namespace ice::turns
