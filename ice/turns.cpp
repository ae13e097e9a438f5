#include "ice/turns.hpp"

#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/strand.hpp"
#include "ice/ip.hpp"
#include "ice/net.hpp"
#include "ice/detail/sync.hpp"

namespace ice::turns {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kResolveLimit = 10s;
constexpr auto kReportEvery = 5s;

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::unexpected<IceError> io_fail(qm::ErrorKind kind, std::string text) {
  return std::unexpected<IceError>(IceError(IceErrorCode::Io, std::move(text), kind));
}

void log_line(const std::string& s) { qm::err_line(s); }

using Strand = asio::strand<asio::any_io_executor>;

// Every operation on one socket runs on its strand: the read task and the
// sending tasks of the TURN client come from different strands, and neither
// a socket nor a TLS stream may be used from two threads at once.
// One class for both streams: a plain TCP socket, or a TLS stream over one
// (which keeps its TLS context alive in `keep`).
template <class Stream>
class SocketIo final : public StreamIo {
 public:
  SocketIo(Strand strand, Stream s, std::shared_ptr<void> keep = {})
      : strand_(std::move(strand)), keep_(std::move(keep)), s_(std::move(s)) {}
  qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await qm::run_on(
        strand_,
        [this, buf]() -> qm::Task<qm::Result<std::size_t>> {
          auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
          if (ec) co_return qm::fail(ec.message());
          co_return n;
        });
  }
  qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    co_return co_await qm::run_on(
        strand_,
        [this, data]() -> qm::Task<qm::Result<void>> {
          auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) co_return qm::fail(ec.message());
          if (n != data.size()) co_return qm::fail("write zero");
          co_return qm::Result<void>{};
        });
  }
  void shut() override {
    asio::dispatch(strand_, [self = shared_from_this(), this] {
      boost::system::error_code ig;
      s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ig);
      s_.lowest_layer().close(ig);
    });
  }

 private:
  Strand strand_;
  std::shared_ptr<void> keep_;  // outlives the stream below
  Stream s_;
};

class FramedConn final : public PacketConn {
 public:
  FramedConn(std::shared_ptr<StreamIo> io, SocketAddr local, SocketAddr remote, qm::Clock& clock)
      : io_(std::move(io)), local_(local), remote_(remote), clock_(clock), last_report_(clock.now()) {}
  // The stream goes with the last reference; nothing waits for a closing
  // message.
  ~FramedConn() override { io_->shut(); }

  qm::Task<qm::Result<void>> connect(SocketAddr) override { co_return qm::Result<void>{}; }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    auto held = co_await read_mu_.lock();
    for (;;) {
      auto len = frame_length(pending_);
      if (!len) co_return std::unexpected(len.error());
      if (*len > 0 && pending_.size() >= *len) {
        std::size_t n = *len;
        bool fits = n <= buf.size();
        if (fits) std::copy_n(pending_.begin(), n, buf.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        // A message cut to the buffer would reach the TURN client as if it
        // were whole; the frame is dropped and the caller told.
        if (!fits) co_return qm::fail(qm::ErrorKind::invalid_data, "relay message larger than the read buffer");
        co_return std::pair<std::size_t, SocketAddr>(n, remote_);
      }
      std::uint8_t step[kReadStep];
      auto got = co_await io_->read_some(std::span<std::uint8_t>(step, sizeof step));
      if (!got) co_return std::unexpected(got.error());
      if (*got == 0) co_return qm::fail(qm::ErrorKind::unexpected_eof, "relay closed");
      pending_.insert(pending_.end(), step, step + *got);
    }
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> data) override { return send_to(data, remote_); }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr) override {
    auto held = co_await write_mu_.lock();
    auto w = co_await io_->write_all(data);
    if (!w) co_return std::unexpected(w.error());
    std::uint64_t total = total_sent_.fetch_add(data.size()) + data.size();
    std::lock_guard lk(report_mu_);
    auto elapsed = clock_.now() - last_report_;
    if (elapsed >= kReportEvery) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      std::uint64_t rate = (total - total_at_report_) * 8 / static_cast<std::uint64_t>(ms);
      qm::err_line("Quillmere relay sent " + std::to_string(rate) + " kbit/s over " + std::to_string(secs.count()) + " s");
      last_report_ = clock_.now();
      total_at_report_ = total;
    }
    co_return data.size();
  }
  qm::Result<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return remote_; }
  // Ends the stream, so that a read under way (the TURN client's loop) ends
  // too and the connection does not outlive its allocation.
  qm::Task<qm::Result<void>> close() override {
    io_->shut();
    co_return qm::Result<void>{};
  }

 private:
  std::shared_ptr<StreamIo> io_;
  SocketAddr local_, remote_;
  qm::Clock& clock_;
  qm::FifoLock read_mu_, write_mu_;
  std::vector<std::uint8_t> pending_;
  std::atomic<std::uint64_t> total_sent_{0};
  std::mutex report_mu_;
  qm::Clock::Mono last_report_;
  std::uint64_t total_at_report_ = 0;
};

// Each wait below also ends when `stop` closes; `stopped` then tells the
// caller, which gives up without a word: nobody wants the relay any more.
qm::Task<IceResult<std::vector<tcp::endpoint>>> resolve(Strand strand, std::string host, std::uint16_t port,
                                                        qm::Clock& clock, qm::Chan<char> stop, bool& stopped) {
  boost::system::error_code lit_ec;
  auto lit = asio::ip::make_address(host, lit_ec);
  if (!lit_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(lit, port)};
  tcp::resolver r(strand);
  std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> got;
  auto lookup = [&]() -> qm::Task<void> {
    auto [ec, res] = co_await r.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    got.emplace(ec, std::move(res));
  };
  auto limit = [&]() -> qm::Task<void> {
    auto w = co_await (clock.sleep_for(kResolveLimit) || stop.ready());
    if (got) co_return;
    stopped = w.index() == 1;
    r.cancel();
  };
  co_await (lookup() || limit());
  if (!got) co_return io_fail(qm::ErrorKind::timed_out, "relay name lookup timed out");
  if (got->first) co_return io_fail(qm::ErrorKind::not_found, got->first.message());
  std::vector<tcp::endpoint> out;
  for (auto& e : got->second) out.push_back(e.endpoint());
  // IPv4 before IPv6; the resolver's order within one family.
  std::stable_sort(out.begin(), out.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return a.address().is_v4() && !b.address().is_v4(); });
  co_return out;
}

struct Connected {
  tcp::socket sock;
  SocketAddr local, remote;
};

// One TCP connect within kConnectLimit, run on the socket's strand.
qm::Task<IceResult<Connected>> connect_one(Strand strand, tcp::endpoint ep, qm::Clock& clock, qm::Chan<char> stop,
                                           bool& stopped) {
  tcp::socket s(strand);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return io_fail(qm::ErrorKind::other, ec.message());
  sockopt::keep_socket_from_children(s);
  s.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);  // a refusal is harmless
  std::optional<boost::system::error_code> done;
  bool timed_out = false;
  auto attempt = [&]() -> qm::Task<void> {
    auto [e] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    done = e;
  };
  auto limit = [&]() -> qm::Task<void> {
    auto w = co_await (clock.sleep_for(kConnectLimit) || stop.ready());
    if (done) co_return;  // woken by the connect finishing first
    timed_out = true;
    stopped = w.index() == 1;
    boost::system::error_code ig;
    s.close(ig);
  };
  co_await (attempt() || limit());
  if (!done || (timed_out && *done)) co_return io_fail(qm::ErrorKind::timed_out, "relay timed out");
  if (*done) co_return io_fail(qm::ErrorKind::other, done->message());
  s.set_option(tcp::no_delay(true), ec);
  if (ec) co_return io_fail(qm::ErrorKind::other, ec.message());
  auto l = s.local_endpoint(ec);
  if (ec) co_return io_fail(qm::ErrorKind::other, ec.message());
  auto r = s.remote_endpoint(ec);
  if (ec) co_return io_fail(qm::ErrorKind::other, ec.message());
  co_return Connected{std::move(s), SocketAddr(l.address(), l.port()), SocketAddr(r.address(), r.port())};
}

qm::Task<IceResult<PacketConnPtr>> connect_tls_on(Strand strand, std::string host, std::uint16_t port, RelayTls tls,
                                                  qm::Clock& clock, qm::Chan<char> stop) {
  bool stopped = false;
  auto given_up = [] { return io_fail(qm::ErrorKind::closed, "the relay is no longer wanted"); };
  auto addrs = co_await resolve(strand, host, port, clock, stop, stopped);
  if (stopped) co_return given_up();
  if (!addrs) co_return std::unexpected(addrs.error());
  if (addrs->empty()) {
    log_line("Quillmere: relay " + host + " did not resolve");
    co_return io_fail(qm::ErrorKind::not_found, "relay address did not resolve");
  }
  std::optional<IceError> last;
  for (auto& ep : *addrs) {
    std::string at = addr_text(ep.address(), ep.port());
    log_line("Quillmere: contacting relay " + host + " at " + at);
    auto c = co_await connect_one(strand, ep, clock, stop, stopped);
    if (stopped) co_return given_up();
    if (!c) {
      if (c.error().io_kind() == qm::ErrorKind::timed_out) log_line("Quillmere: relay " + at + " timed out");
      else log_line("Quillmere: relay " + at + " failed: " + c.error().payload());
      last = c.error();
      continue;
    }
    if (!tls.config || !tls.set_server_name) co_return io_fail(qm::ErrorKind::other, "no TLS set-up for relays");
    auto cfg = tls.config();
    if (!cfg) co_return io_fail(qm::ErrorKind::other, "no TLS set-up for relays");
    SSL_CTX_up_ref(cfg.get());
    auto ctx = std::make_shared<asio::ssl::context>(cfg.get());
    asio::ssl::stream<tcp::socket> stream(std::move(c->sock), *ctx);
    if (auto named = tls.set_server_name(stream.native_handle(), host); !named)
      co_return io_fail(qm::ErrorKind::other, named.error().text);
    std::optional<boost::system::error_code> shook;
    bool timed_out = false;
    auto handshake = [&]() -> qm::Task<void> {
      auto [e] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      shook = e;
    };
    auto limit = [&]() -> qm::Task<void> {
      auto w = co_await (clock.sleep_for(kHandshakeLimit) || stop.ready());
      if (shook) co_return;
      timed_out = true;
      stopped = w.index() == 1;
      boost::system::error_code ig;
      stream.lowest_layer().close(ig);
    };
    co_await (handshake() || limit());
    if (stopped) co_return given_up();
    std::string why;
    if (!shook || timed_out) why = "tls handshake timed out";
    else if (*shook == asio::error::eof || *shook == asio::ssl::error::stream_truncated) why = "tls handshake eof";
    else if (*shook) {
      long v = SSL_get_verify_result(stream.native_handle());
      why = v != X509_V_OK ? std::string("invalid peer certificate: ") + X509_verify_cert_error_string(v)
                           : shook->message();
    }
    if (!why.empty()) {
      log_line("Quillmere: relay TLS to " + at + " failed: " + why);
      last = IceError(IceErrorCode::Io, why, qm::ErrorKind::other);
      boost::system::error_code ig;
      stream.lowest_layer().close(ig);
      continue;
    }
    log_line("Quillmere: relay TLS is up at " + at);
    auto io = std::make_shared<SocketIo<asio::ssl::stream<tcp::socket>>>(strand, std::move(stream), ctx);
    co_return framed_conn(std::move(io), c->local, c->remote, clock);
  }
  if (last) co_return std::unexpected(*last);
  co_return io_fail(qm::ErrorKind::not_found, "relay was not reached");
}

qm::Task<IceResult<PacketConnPtr>> connect_tcp_on(Strand strand, std::string host, std::uint16_t port,
                                                  qm::Clock& clock) {
  qm::Chan<char> never(strand);
  bool stopped = false;
  auto addrs = co_await resolve(strand, host, port, clock, never, stopped);
  if (!addrs) co_return std::unexpected(addrs.error());
  std::optional<IceError> last;
  for (auto& ep : *addrs) {
    auto c = co_await connect_one(strand, ep, clock, never, stopped);
    if (!c) {
      last = c.error();
      continue;
    }
    auto io = std::make_shared<SocketIo<tcp::socket>>(strand, std::move(c->sock));
    co_return framed_conn(std::move(io), c->local, c->remote, clock);
  }
  if (last) co_return std::unexpected(*last);
  co_return io_fail(qm::ErrorKind::not_found, "relay was not reached");
}

}  // namespace

std::string addr_text(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

qm::Result<std::size_t> frame_length(std::span<const std::uint8_t> pending) {
  if (pending.size() < 4) return std::size_t{0};
  std::uint8_t b = pending[0];
  std::size_t l = rd16(pending.data() + 2);
  std::size_t n;
  if ((b & 0xC0) == 0x40) n = 4 + ((l + 3) & ~std::size_t(3));
  else if ((b & 0xC0) == 0x00) n = 20 + l;
  else return qm::fail(qm::ErrorKind::invalid_data, "relay framing");
  if (n > kMaxFrame) return qm::fail(qm::ErrorKind::invalid_data, "relay framing");
  return n;
}

PacketConnPtr framed_conn(std::shared_ptr<StreamIo> io, SocketAddr local, SocketAddr remote, qm::Clock& clock) {
  return std::make_shared<FramedConn>(std::move(io), local, remote, clock);
}

qm::Task<IceResult<PacketConnPtr>> connect_relay(std::string host, std::uint16_t port, RelayTls tls,
                                                 qm::Clock& clock, qm::Chan<char> stop) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  co_return co_await qm::run_on(strand,
                                connect_tls_on(strand, std::move(host), port, std::move(tls), clock, std::move(stop)));
}

qm::Task<IceResult<PacketConnPtr>> connect_relay_tcp(std::string host, std::uint16_t port, qm::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  co_return co_await qm::run_on(strand, connect_tcp_on(strand, std::move(host), port, clock));
}

}  // namespace ice::turns
