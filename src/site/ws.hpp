#pragma once
// The WebSocket client of the website link (RFC 6455): a byte stream (TLS,
// plain TCP, or an in-memory pipe in tests), the opening handshake with the
// exact request the website expects, and the framing.
//
// The upgrade is written here rather than through Beast because Beast's
// request cannot be made to carry exactly our five headers in our order, and
// Beast has no public way to run client framing over a stream that someone
// else upgraded.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "src/site/site.hpp"

namespace public_mode {

// TLS errors get fixed texts of our own as socket errors do (net_error_text),
// the same on every platform, because callers tell a dropped connection from
// other failures by the words in the text ("reset", "unexpected eof",
// "broken pipe"...), and the systems word their messages differently.
std::string ws_error_text(const qm::error_code& ec);
qm::Error ws_error(const qm::error_code& ec);

// What the link reads from and writes to. One read and one write may be in
// flight at the same time, but only from tasks on one strand.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; an orderly end of the stream is an error with
  // the kind unexpected_eof.
  virtual qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Closes the connection at once (no TLS close_notify); pending operations
  // end with an error on every platform.
  virtual void close() = 0;
};

std::shared_ptr<ByteStream> plain_byte_stream(qm::asio::ip::tcp::socket s);

// A TLS client stream over a connected socket, before and after its
// handshake. The server name is sent and checked as tls_set_server_name says;
// a name it refuses fails at once.
class TlsByteStream : public ByteStream {
 public:
  virtual qm::Task<qm::Result<void>> handshake() = 0;
};
qm::Result<std::shared_ptr<TlsByteStream>> tls_byte_stream(qm::asio::ip::tcp::socket s, TlsConfig config,
                                                           std::string_view server_name);

// --- Opening handshake -------------------------------------------------------

std::string ws_new_key();                          // base64 of 16 fresh random bytes
std::string ws_accept_for(std::string_view key);   // the Sec-WebSocket-Accept a server must answer
std::string ws_upgrade_request(std::string_view host, std::string_view target, std::string_view key);

// A parsed HTTP response head.
struct HttpHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed of blanks
  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};
std::optional<HttpHead> parse_http_head(std::string_view head);

// A failed upgrade. `status` is the HTTP status when the website answered
// with a response other than the switch to WebSocket (0 otherwise);
// `location` its first "location" header.
struct UpgradeError {
  qm::Error error;
  int status = 0;
  std::optional<std::string> location;
};

class WsConn;
// Sends the upgrade request for `target` with the Host header `host` and
// checks the answer.
qm::Task<std::expected<std::unique_ptr<WsConn>, UpgradeError>> ws_upgrade(std::shared_ptr<ByteStream> s,
                                                                           std::string host, std::string target);

// --- Framing -----------------------------------------------------------------

enum class WsOp : std::uint8_t { text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct WsFrame {
  WsOp op = WsOp::text;
  std::string payload;           // a whole message for text and binary
  std::uint16_t close_code = 0;  // close frames: 0 when the frame carried none
};

class WsConn {
 public:
  // Largest message accepted from the website, and the most frames one
  // message may come in: empty fragments, which never bring a message
  // nearer its size bound, still end within a bounded read.
  static constexpr std::size_t max_message = 16u << 20;
  static constexpr std::size_t max_fragments = max_message;

  // What the reader has done: frames taken, and every byte it copied or
  // moved on the way (into its buffer, into a message, to the buffer's
  // front). Tests bound the work a frame costs with these.
  struct ReadWork {
    std::uint64_t frames = 0;
    std::uint64_t bytes_moved = 0;
  };

  WsConn(std::shared_ptr<ByteStream> s, std::string already_read);
  ~WsConn();

  // The next message or control frame. Fragmented messages come back whole;
  // control frames between their fragments come back as they arrive. A
  // framing fault is an error and the connection is unusable after it.
  qm::Task<qm::Result<WsFrame>> read();

  qm::Task<qm::Result<void>> send_text(std::string_view text);
  qm::Task<qm::Result<void>> send_ping(std::string_view payload);
  qm::Task<qm::Result<void>> send_pong(std::string_view payload);
  // `code` 0 sends a close frame without a code.
  qm::Task<qm::Result<void>> send_close(std::uint16_t code);
  // Any of the above by its opcode; a close payload is its code's two bytes.
  qm::Task<qm::Result<void>> send(WsOp op, std::string payload);

  void close();

  const ReadWork& read_work() const { return work_; }

 private:
  qm::Task<qm::Result<void>> send_frame(WsOp op, std::string_view payload);
  std::optional<qm::Result<WsFrame>> take_frame(std::size_t& need);
  qm::Task<qm::Result<void>> fill(std::size_t want);

  std::shared_ptr<ByteStream> s_;
  std::string in_;       // bytes read; those before at_ are parsed
  std::size_t at_ = 0;
  std::vector<std::uint8_t> chunk_;  // one read's bytes, kept from read to read
  std::string partial_;  // a fragmented message being put together
  std::optional<WsOp> partial_op_;
  std::size_t partial_frames_ = 0;
  bool broken_ = false;
  ReadWork work_;
};

// Builds one frame as a client sends it (masked with `mask`); tests use it to
// check the wire form and to feed the reader.
std::string ws_client_frame(WsOp op, std::string_view payload, std::uint32_t mask, bool fin = true);
// Builds one frame as a server sends it (never masked); `op_bits` is the raw
// opcode so tests can send continuation (0) and unknown codes.
std::string ws_server_frame(std::uint8_t op_bits, std::string_view payload, bool fin = true, std::uint8_t rsv = 0);

}  // namespace public_mode
