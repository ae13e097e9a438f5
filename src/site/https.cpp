#include "src/site/https.hpp"

#include <boost/asio/ssl.hpp>
#include <charconv>
#include <optional>

#include "base/strand.hpp"
#include "src/site/net_deadline.hpp"
#include "src/site/site.hpp"

namespace public_mode {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The order of the two families: IPv6 only when IPv4 has no address or
// failed; an IPv4 drop is final.
qm::Result<tcp::socket> pick_connection(ConnectResult v4, std::optional<ConnectResult> v6) {
  if (v4.kind == ConnectKind::connected) return std::move(*v4.socket);
  if (v4.kind == ConnectKind::dropped) return qm::fail("website refused the connection");
  if (v4.kind == ConnectKind::no_address) {
    if (v6->kind == ConnectKind::connected) return std::move(*v6->socket);
    if (v6->kind == ConnectKind::failed) return std::unexpected(v6->error);
    return qm::fail("website address did not resolve");
  }
  if (v6 && v6->kind == ConnectKind::connected) return std::move(*v6->socket);
  return std::unexpected(v4.error);
}

// Reads the whole answer from a stream that the deadline may close.
template <class Stream, class Closer>
qm::Task<qm::Result<qm::Bytes>> exchange(Stream& s, Closer close, const std::string& request, std::size_t limit,
                                         const SiteLimits& limits, Clock::time_point end, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  NetDeadline deadline(ex);
  auto arm = [&] { deadline.arm(std::min<Clock::duration>(limits.idle, end - Clock::now()), close); };
  qm::error_code ec;
  arm();
  co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  if (deadline.fired()) co_return qm::fail(qm::ErrorKind::timed_out, "the website did not take the request in time");
  if (ec) co_return qm::fail(net_error_text(ec));
  qm::Bytes out;
  std::vector<std::uint8_t> buf(kReadStep);
  for (;;) {
    arm();
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (deadline.fired()) co_return qm::fail(qm::ErrorKind::timed_out, "the website did not answer in time");
    if (out.size() + n > limit) co_return qm::fail("response is too large");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) break;
    if (tls && ec == asio::ssl::error::stream_truncated)
      co_return qm::fail(qm::ErrorKind::unexpected_eof,
                         "unexpected eof: the website closed the connection without the TLS closing message");
    if (ec) co_return qm::fail(net_error_text(ec));
  }
  co_return out;
}

std::string tls_error_text(const qm::error_code& ec, SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(v);
  return "TLS handshake failed: " + ec.message();
}

qm::Task<qm::Result<qm::Bytes>> request_on_strand(std::string site, std::string request, std::size_t limit,
                                                  SiteLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point end = Clock::now() + limits.total;
  auto parsed = normalise_site(site);
  if (!parsed) co_return std::unexpected(parsed.error());
  const SiteAddress addr = std::move(*parsed);
  auto v4 = co_await connect_tcp(addr.host, addr.port, false, limits.connect);
  std::optional<ConnectResult> v6;
  if (v4.kind == ConnectKind::no_address || v4.kind == ConnectKind::failed)
    v6 = co_await connect_tcp(addr.host, addr.port, true, limits.connect);
  // Every operation on the socket and its deadlines runs on this routine's
  // strand, whatever executor the socket was made with.
  auto picked = pick_connection(std::move(v4), std::move(v6));
  if (!picked) co_return std::unexpected(picked.error());
  tcp::socket s = std::move(*picked);

  if (!addr.tls) co_return co_await exchange(
      s, [&s] { qm::error_code ig; s.close(ig); }, request, limit, limits, end, false);

  TlsConfig cfg = tls_client_config();
  SSL_CTX_up_ref(cfg.get());
  asio::ssl::context ctx(cfg.get());
  asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
  if (auto named = tls_set_server_name(tls.native_handle(), addr.host); !named) co_return std::unexpected(named.error());
  auto close = [&tls] {
    qm::error_code ig;
    tls.lowest_layer().close(ig);
  };
  NetDeadline deadline(ex);
  deadline.arm(std::min<Clock::duration>(limits.handshake, end - Clock::now()), close);
  qm::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  if (deadline.fired()) co_return qm::fail(qm::ErrorKind::timed_out, "the website's TLS handshake did not finish in time");
  if (ec) co_return qm::fail(tls_error_text(ec, tls.native_handle()));
  co_return co_await exchange(tls, close, request, limit, limits, end, true);
}

// Unsigned decimal with an optional leading '+'; nullopt when unreadable or
// out of range.
template <class T>
std::optional<T> read_unsigned(std::string_view s, int base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool name_is(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

qm::Task<qm::Result<qm::Bytes>> site_request(std::string site, std::string request, std::size_t limit,
                                             SiteLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await qm::run_on(asio::make_strand(ex),
                                request_on_strand(std::move(site), std::move(request), limit, limits));
}

qm::Result<HttpReply> read_http_response(std::string_view raw) {
  const qm::Error incomplete{"response was incomplete"};
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(incomplete);
  std::string_view head = raw.substr(0, end);
  if (!qm::is_valid_utf8(head)) return std::unexpected(incomplete);

  HttpReply reply;
  {
    std::size_t i = 0;
    auto word = [&]() -> std::string_view {
      while (i < head.size() && ascii_space(head[i])) ++i;
      std::size_t b = i;
      while (i < head.size() && !ascii_space(head[i])) ++i;
      return head.substr(b, i - b);
    };
    word();
    reply.status = read_unsigned<std::uint16_t>(word(), 10).value_or(0);
  }

  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t b = pos + 2;
    std::size_t e = head.find("\r\n", b);
    std::string_view line = head.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    pos = e;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (name_is(name, "content-length")) {
      content_length = read_unsigned<std::uint64_t>(trim_ascii(value), 10);
    } else if (name_is(name, "transfer-encoding")) {
      std::string v(value);
      for (auto& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (v.find("chunked") != std::string::npos) chunked = true;
    }
  }

  std::string_view rest = raw.substr(end + 4);
  auto bytes = [](std::string_view s) { return qm::Bytes(s.begin(), s.end()); };
  if (!chunked) {
    if (content_length) {
      if (rest.size() < *content_length) return std::unexpected(incomplete);
      reply.body = bytes(rest.substr(0, static_cast<std::size_t>(*content_length)));
    } else {
      reply.body = bytes(rest);
    }
    return reply;
  }
  for (;;) {
    if (rest.size() < 2) return std::unexpected(incomplete);
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::unexpected(incomplete);
    std::string_view size_line = rest.substr(0, eol);
    if (!qm::is_valid_utf8(size_line)) return std::unexpected(incomplete);
    auto size = read_unsigned<std::uint64_t>(trim_ascii(size_line.substr(0, size_line.find(';'))), 16);
    if (!size) return std::unexpected(incomplete);
    rest.remove_prefix(eol + 2);
    if (*size == 0) break;
    // Compared as "what is left" so that a size near 2^64 cannot wrap.
    if (rest.size() < 2 || rest.size() - 2 < *size) return std::unexpected(incomplete);
    auto n = static_cast<std::size_t>(*size);
    if (rest.substr(n, 2) != "\r\n") return std::unexpected(incomplete);
    if (n > kMaxChunkedBody - std::min(reply.body.size(), kMaxChunkedBody)) return qm::fail("response is too large");
    reply.body.insert(reply.body.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest.remove_prefix(n + 2);
  }
  return reply;
}

qm::Error http_error(std::uint16_t status) { return qm::Error{"HTTP error: " + std::to_string(status)}; }

}  // namespace public_mode
