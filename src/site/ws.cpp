#include "src/site/ws.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "src/site/connect.hpp"
#include "platform/rng.hpp"

namespace public_mode {

namespace asio = qm::asio;
using qm::Result;
using qm::Task;
using tcp = asio::ip::tcp;

// --- Error texts -------------------------------------------------------------

std::string ws_error_text(const qm::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return "the TLS stream was cut short (unexpected eof)";
  if (ec == asio::error::shut_down || ec == asio::error::not_connected) return "the connection is gone (broken pipe)";
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's own reason texts are the same on every platform.
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("TLS failed (") + (r ? r : "unknown reason") + ")";
  }
  return net_error_text(ec);
}

qm::Error ws_error(const qm::error_code& ec) {
  qm::ErrorKind k = qm::ErrorKind::other;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) k = qm::ErrorKind::unexpected_eof;
  else if (ec == asio::error::timed_out) k = qm::ErrorKind::timed_out;
  else if (ec == asio::error::operation_aborted) k = qm::ErrorKind::closed;
  return qm::Error{ws_error_text(ec), k};
}

// --- Byte streams ------------------------------------------------------------

namespace {

template <class S, class Base>
class AsioByteStream : public Base {
 public:
  explicit AsioByteStream(std::unique_ptr<S> s) : s_(std::move(s)) {}
  ~AsioByteStream() override { close(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return n;
  }

  Task<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return qm::ok();
  }

  void close() override {
    if (!s_) return;
    qm::error_code ignored;
    auto& sock = lowest();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

 protected:
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<S, tcp::socket>) return *s_;
    else return s_->next_layer();
  }
  std::unique_ptr<S> s_;
};

using SslStream = asio::ssl::stream<tcp::socket>;

class TlsStream final : public AsioByteStream<SslStream, TlsByteStream> {
 public:
  // The stream goes before the context it was made from (see the destructor).
  TlsStream(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<SslStream> s)
      : AsioByteStream(std::move(s)), ctx_(std::move(ctx)) {}
  ~TlsStream() override {
    close();
    s_.reset();
  }
  Task<Result<void>> handshake() override {
    auto [ec] = co_await s_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      close();
      co_return std::unexpected(ws_error(ec));
    }
    co_return qm::ok();
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
};

}  // namespace

std::shared_ptr<ByteStream> plain_byte_stream(tcp::socket s) {
  return std::make_shared<AsioByteStream<tcp::socket, ByteStream>>(std::make_unique<tcp::socket>(std::move(s)));
}

qm::Result<std::shared_ptr<TlsByteStream>> tls_byte_stream(tcp::socket s, TlsConfig config, std::string_view server_name) {
  // The asio context takes a reference of its own on the shared configuration.
  SSL_CTX_up_ref(config.get());
  auto ctx = std::make_unique<asio::ssl::context>(config.get());
  auto st = std::make_unique<SslStream>(std::move(s), *ctx);
  auto named = tls_set_server_name(st->native_handle(), server_name);
  if (!named) {
    qm::error_code ignored;
    st->next_layer().close(ignored);
    return std::unexpected(named.error());
  }
  return std::make_shared<TlsStream>(std::move(ctx), std::move(st));
}

// --- Opening handshake -------------------------------------------------------

namespace {

void random_bytes(unsigned char* p, std::size_t n) { platform::random_bytes(std::span<std::uint8_t>(p, n)); }

bool iequal(std::string_view a, std::string_view b) { return qm::ascii_lower(a) == qm::ascii_lower(b); }

// True when a comma-separated header value holds the token.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto c = value.find(',');
    auto part = value.substr(0, c);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequal(part, token)) return true;
    if (c == std::string_view::npos) break;
    value.remove_prefix(c + 1);
  }
  return false;
}

}  // namespace

std::string ws_new_key() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  return qm::base64(b);
}

std::string ws_accept_for(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  return qm::base64(std::span<const std::uint8_t>(md, len));
}

std::string ws_upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\n\r\n";
  return r;
}

const std::string* HttpHead::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequal(k, name)) return &v;
  return nullptr;
}

std::optional<HttpHead> parse_http_head(std::string_view head) {
  HttpHead h;
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  auto line = head.substr(0, eol);
  // "HTTP/1.x SSS reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  h.status = status;
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    if (eol == std::string_view::npos) eol = head.size();
    line = head.substr(0, eol);
    head.remove_prefix(std::min(head.size(), eol + 2));
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace_back(std::string(name), std::string(value));
  }
  return h;
}

Task<std::expected<std::unique_ptr<WsConn>, UpgradeError>> ws_upgrade(std::shared_ptr<ByteStream> s, std::string host,
                                                                       std::string target) {
  auto bad = [](std::string text, int status = 0) { return std::unexpected(UpgradeError{qm::Error{std::move(text)}, status, {}}); };
  std::string key = ws_new_key();
  std::string req = ws_upgrade_request(host, target, key);
  auto w = co_await s->write_all(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  if (!w) co_return std::unexpected(UpgradeError{w.error(), 0, {}});

  // The answer's head; anything after it already belongs to the framing.
  constexpr std::size_t head_limit = 16 * 1024;
  std::string in;
  std::size_t end = std::string::npos;
  std::array<std::uint8_t, 4096> buf{};
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > head_limit) co_return bad("the website's upgrade answer is too long");
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(UpgradeError{n.error(), 0, {}});
    in.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto head = parse_http_head(std::string_view(in).substr(0, end + 2));
  if (!head) co_return bad("the website's upgrade answer is not HTTP");
  std::string rest = in.substr(end + 4);

  if (head->status != 101) {
    UpgradeError e{qm::Error{"the website answered the upgrade with HTTP " + std::to_string(head->status)}, head->status, {}};
    if (auto* loc = head->header("location")) e.location = *loc;
    s->close();
    co_return std::unexpected(std::move(e));
  }
  auto* up = head->header("upgrade");
  auto* conn = head->header("connection");
  auto* acc = head->header("sec-websocket-accept");
  if (!up || !iequal(*up, "websocket") || !conn || !has_token(*conn, "upgrade"))
    co_return bad("the website's upgrade answer did not switch to WebSocket", 101);
  if (!acc || *acc != ws_accept_for(key)) co_return bad("the website's upgrade answer has a wrong Sec-WebSocket-Accept", 101);
  // We asked for no extension and no subprotocol, so the answer may name none.
  if (head->header("sec-websocket-extensions") || head->header("sec-websocket-protocol"))
    co_return bad("the website's upgrade answer names an extension or protocol that was not asked for", 101);
  co_return std::make_unique<WsConn>(std::move(s), std::move(rest));
}

// --- Framing -----------------------------------------------------------------

namespace {

void put_header(std::string& f, std::uint8_t first, std::size_t len, bool masked) {
  f += static_cast<char>(first);
  std::uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    f += static_cast<char>(m | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xFF);
  }
}

}  // namespace

std::string ws_client_frame(WsOp op, std::string_view payload, std::uint32_t mask, bool fin) {
  std::string f;
  f.reserve(payload.size() + 14);
  put_header(f, static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op)), payload.size(), true);
  std::array<std::uint8_t, 4> k{static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                                static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
  for (auto b : k) f += static_cast<char>(b);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ k[i % 4]);
  return f;
}

std::string ws_server_frame(std::uint8_t op_bits, std::string_view payload, bool fin, std::uint8_t rsv) {
  std::string f;
  put_header(f, static_cast<std::uint8_t>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (op_bits & 0x0F)), payload.size(), false);
  f += payload;
  return f;
}

WsConn::WsConn(std::shared_ptr<ByteStream> s, std::string already_read) : s_(std::move(s)), in_(std::move(already_read)) {}

WsConn::~WsConn() { close(); }

void WsConn::close() {
  if (s_) s_->close();
}

// The parsed bytes leave the buffer's front once per wait for more, not
// once per frame, so what moves is at most the start of one frame. The read
// buffer is the connection's own: a read costs no buffer of its own.
Task<Result<void>> WsConn::fill(std::size_t want) {
  if (at_ > 0) {
    work_.bytes_moved += in_.size() - at_;
    in_.erase(0, at_);
    at_ = 0;
  }
  if (chunk_.empty()) chunk_.resize(16 * 1024);
  // Room for the whole frame at once (its size was checked against the
  // bound), so a large one is not copied again each time the buffer grows.
  in_.reserve(want);
  while (in_.size() < want) {
    auto n = co_await s_->read_some(chunk_);
    if (!n) co_return std::unexpected(n.error());
    in_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
    work_.bytes_moved += *n;
  }
  co_return qm::ok();
}

// Takes frames from the bytes already read, without waiting: a control
// frame or a whole message for the caller, or a framing fault; none when the
// bytes end first, with `need` the bytes from the first unparsed one that
// the next frame needs. A data fragment goes into its message as soon as it
// is whole, so a message in many fragments costs each of them the same small
// amount, and a frame that is not whole stays in the buffer.
std::optional<Result<WsFrame>> WsConn::take_frame(std::size_t& need) {
  auto fault = [this](std::string what) -> Result<WsFrame> {
    broken_ = true;
    return qm::fail("the website broke the WebSocket framing (" + what + ")");
  };
  for (;;) {
    const std::size_t have = in_.size() - at_;
    const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data()) + at_;
    if (have < 2) {
      need = 2;
      return std::nullopt;
    }
    const bool fin = p[0] & 0x80;
    const std::uint8_t op = p[0] & 0x0F;
    if (p[0] & 0x70) return fault("reserved bits set");
    if (p[1] & 0x80) return fault("masked frame from the server");
    std::size_t hlen = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) hlen = 4;
    else if (len == 127) hlen = 10;
    if (have < hlen) {
      need = hlen;
      return std::nullopt;
    }
    if (len == 126) {
      len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return fault("frame length out of range");
    }
    const bool control = op & 0x08;
    if (control) {
      if (!fin) return fault("fragmented control frame");
      if (len > 125) return fault("control frame too long");
      if (op != 8 && op != 9 && op != 10) return fault("unknown control opcode");
    } else {
      if (op != 0 && op != 1 && op != 2) return fault("unknown opcode");
      if (op == 0 && !partial_op_) return fault("continuation without a message");
      if (op != 0 && partial_op_) return fault("new message inside a fragmented one");
      if (len > max_message - partial_.size()) return fault("message too large");
      if (partial_frames_ >= max_fragments) return fault("message in too many fragments");
    }
    if (have - hlen < len) {
      need = hlen + static_cast<std::size_t>(len);
      return std::nullopt;
    }
    const std::string_view payload(in_.data() + at_ + hlen, static_cast<std::size_t>(len));
    at_ += hlen + static_cast<std::size_t>(len);
    ++work_.frames;
    work_.bytes_moved += payload.size();

    if (control) {
      WsFrame f;
      f.op = static_cast<WsOp>(op);
      std::string_view body = payload;
      if (op == 8) {
        if (body.size() == 1) return fault("close frame of one byte");
        if (body.size() >= 2) {
          f.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]));
          body.remove_prefix(2);
        }
      }
      f.payload = std::string(body);
      return f;
    }
    if (op != 0) partial_op_ = static_cast<WsOp>(op);
    ++partial_frames_;
    partial_.append(payload);
    if (!fin) continue;
    WsFrame f;
    f.op = *partial_op_;
    f.payload = std::move(partial_);
    partial_.clear();
    partial_op_.reset();
    partial_frames_ = 0;
    if (f.op == WsOp::text && !qm::is_valid_utf8(f.payload)) return fault("text message that is not UTF-8");
    return f;
  }
}

Task<Result<WsFrame>> WsConn::read() {
  if (broken_) co_return qm::fail("the WebSocket connection is no longer usable");
  for (;;) {
    std::size_t need = 0;
    if (auto f = take_frame(need)) co_return std::move(*f);
    // A read cancelled here loses nothing: the bytes read so far stay in
    // the buffer, and the fragments taken in the message being put together.
    auto r = co_await fill(need);
    if (!r) co_return std::unexpected(r.error());
  }
}

Task<Result<void>> WsConn::send_frame(WsOp op, std::string_view payload) {
  if (!s_) co_return qm::fail("the WebSocket connection is closed");
  std::uint32_t mask = 0;
  random_bytes(reinterpret_cast<unsigned char*>(&mask), sizeof mask);
  std::string f = ws_client_frame(op, payload, mask);
  co_return co_await s_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
}

Task<Result<void>> WsConn::send(WsOp op, std::string payload) {
  if (op == WsOp::ping || op == WsOp::pong || op == WsOp::close) payload.resize(std::min<std::size_t>(payload.size(), 125));
  auto r = co_await send_frame(op, payload);
  co_return r;
}

Task<Result<void>> WsConn::send_text(std::string_view text) { return send_frame(WsOp::text, text); }
Task<Result<void>> WsConn::send_ping(std::string_view payload) { return send_frame(WsOp::ping, payload.substr(0, 125)); }
Task<Result<void>> WsConn::send_pong(std::string_view payload) { return send_frame(WsOp::pong, payload.substr(0, 125)); }
Task<Result<void>> WsConn::send_close(std::uint16_t code) {
  std::string p;
  if (code != 0) {
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
  }
  co_return co_await send_frame(WsOp::close, p);
}

}  // namespace public_mode
