#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/text.hpp"
#include "platform/tcp.hpp"
#include "src/encode/download.hpp"
#include "src/site/site.hpp"

namespace encode {
namespace {
using Steady = std::chrono::steady_clock;

std::mutex g_steer_mu;
std::optional<std::string> g_connect_host;
std::uint16_t g_port = 443;
std::chrono::milliseconds g_deadline{40000};

constexpr std::string_view kTooLong = "Cisco took too long";
constexpr std::string_view kNoAnswer = "Cisco did not answer";
constexpr std::string_view kNotAccepted = "Cisco did not accept the request";
constexpr std::string_view kClosed = "Cisco closed the download";
constexpr std::string_view kTooLarge = "the OpenH264 download is too large";
constexpr std::string_view kIncomplete = "Cisco sent an incomplete reply";
constexpr std::string_view kOffHttps = "Cisco redirected off HTTPS";
constexpr std::string_view kOtherSite = "Cisco redirected to another site";
constexpr std::string_view kTooMany = "Cisco redirected too many times";
constexpr std::string_view kUnusableAddress = "Cisco redirected to an unusable address";

qm::Error err(std::string_view t) { return qm::Error{std::string(t)}; }

std::uint32_t left_ms(Steady::time_point deadline, std::uint32_t cap) {
  const auto now = Steady::now();
  if (now >= deadline) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  const auto ms = static_cast<std::uint64_t>((us + 999) / 1000);  // rounded up
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, cap));
}

// Built on first use and kept (test builds drop it when they change the
// trust anchors).
std::mutex g_cfg_mu;
public_mode::TlsConfig g_cfg;
public_mode::TlsConfig tls_config() {
  std::lock_guard lk(g_cfg_mu);
  if (!g_cfg) g_cfg = public_mode::tls_client_config();
  return g_cfg;
}

qm::Result<platform::tcp::Socket> connect_with_timeout(const std::string& host, Steady::time_point deadline) {
  std::string where;
  std::uint16_t port;
  {
    std::lock_guard lk(g_steer_mu);
    where = g_connect_host.value_or(host);
    port = g_port;
  }
  QM_TRY(auto addrs, platform::tcp::resolve(where, port));
  if (addrs.empty()) return std::unexpected(err(kNoAnswer));
  std::string last;
  for (const auto& a : addrs) {
    const std::uint32_t left = left_ms(deadline, 10000);
    if (left == 0) return std::unexpected(err(kTooLong));
    auto s = platform::tcp::connect(a, left);
    if (s) return *s;
    last = s.error().text;
  }
  return qm::fail(last);
}

struct SocketGuard {
  platform::tcp::Socket s;
  SSL* ssl = nullptr;
  ~SocketGuard() {
    if (ssl) SSL_free(ssl);
    platform::tcp::close(s);
  }
};

bool interrupted() { return platform::tcp::last_call_interrupted(); }

qm::Result<qm::Bytes> https_get(const std::string& host, const std::string& path, std::uint64_t limit,
                                Steady::time_point deadline) {
  QM_TRY(platform::tcp::Socket sock, connect_with_timeout(host, deadline));
  SocketGuard g{sock};
  const std::uint32_t left = left_ms(deadline, UINT32_MAX);
  if (left == 0) return std::unexpected(err(kTooLong));
  platform::tcp::set_timeouts(sock, std::min<std::uint32_t>(left, 5000), std::min<std::uint32_t>(left, 10000));
  g.ssl = SSL_new(tls_config().get());
  if (!g.ssl || !public_mode::tls_set_server_name(g.ssl, host)) return std::unexpected(err(kNoAnswer));
  SSL_set_fd(g.ssl, static_cast<int>(sock));
  if (SSL_connect(g.ssl) != 1) {
    ERR_clear_error();
    return std::unexpected(err(kNotAccepted));
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nUser-Agent: Quillmere\r\n\r\n";
  std::size_t sent = 0;
  while (sent < req.size()) {
    int n = SSL_write(g.ssl, req.data() + sent, static_cast<int>(req.size() - sent));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (SSL_get_error(g.ssl, n) == SSL_ERROR_SYSCALL && interrupted()) continue;
    ERR_clear_error();
    return std::unexpected(err(kNotAccepted));
  }
  qm::Bytes reply;
  std::uint8_t buf[16384];
  for (;;) {
    if (Steady::now() >= deadline) return std::unexpected(err(kTooLong));
    // A quiet server: wait for data at most the receive time-out, then let
    // the deadline decide.
    if (SSL_pending(g.ssl) == 0 && !platform::tcp::wait_readable(sock, std::min<std::uint32_t>(left_ms(deadline, 5000), 5000)))
      continue;
    int n = SSL_read(g.ssl, buf, sizeof buf);
    if (n > 0) {
      if (reply.size() + static_cast<std::size_t>(n) > limit + 8192) return std::unexpected(err(kTooLarge));
      reply.insert(reply.end(), buf, buf + n);
      continue;
    }
    const int e = SSL_get_error(g.ssl, n);
    const bool timed_out = e == SSL_ERROR_SYSCALL && platform::tcp::last_call_timed_out();
    ERR_clear_error();
    if (timed_out) continue;
    if (e == SSL_ERROR_ZERO_RETURN) return reply;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    return std::unexpected(err(kClosed));
  }
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool valid_utf8(std::span<const std::uint8_t> b) {
  return qm::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool read_decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool read_hex(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}
}  // namespace

qm::Result<ParsedReply> parse_reply(std::span<const std::uint8_t> r) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(r.begin(), r.end(), std::begin(kEnd), std::end(kEnd));
  if (it == r.end()) return std::unexpected(err(kIncomplete));
  const auto head_bytes = r.first(static_cast<std::size_t>(it - r.begin()));
  if (!valid_utf8(head_bytes)) return std::unexpected(err(kIncomplete));
  const std::string head(head_bytes.begin(), head_bytes.end());
  const auto rest = r.subspan(head_bytes.size() + 4);
  ParsedReply p;
  bool chunked = false;
  bool has_length = false;
  std::uint64_t length = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view line = std::string_view(head).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      first = false;
      // The second word of the status line.
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      std::uint64_t st = 0;
      if (words.size() >= 2 && read_decimal(words[1], st) && st <= 65535) p.status = static_cast<std::uint16_t>(st);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = qm::trim(line.substr(colon + 1));
      if (ieq(name, "transfer-encoding")) {
        std::string low(value);
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (low.find("chunked") != std::string::npos) chunked = true;
      } else if (ieq(name, "content-length")) {
        has_length = read_decimal(value, length);
      } else if (ieq(name, "location")) {
        p.location = std::string(value);
      }
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  if (chunked) {
    std::size_t at = 0;
    for (;;) {
      const auto left = rest.subspan(at);
      if (left.size() < 2) return std::unexpected(err(kIncomplete));
      static constexpr std::uint8_t kCrlf[] = {'\r', '\n'};
      auto e = std::search(left.begin(), left.end(), std::begin(kCrlf), std::end(kCrlf));
      if (e == left.end()) return std::unexpected(err(kIncomplete));
      const auto size_line = left.first(static_cast<std::size_t>(e - left.begin()));
      if (!valid_utf8(size_line)) return std::unexpected(err(kIncomplete));
      std::string_view sl = qm::trim(std::string_view(reinterpret_cast<const char*>(size_line.data()), size_line.size()));
      sl = sl.substr(0, sl.find(';'));
      std::uint64_t n = 0;
      if (!read_hex(sl, n)) return std::unexpected(err(kIncomplete));
      if (n == 0) break;
      const std::size_t data_at = size_line.size() + 2;
      if (left.size() - data_at < n + 2 || n > left.size()) return std::unexpected(err(kIncomplete));
      p.body.insert(p.body.end(), left.begin() + static_cast<std::ptrdiff_t>(data_at),
                    left.begin() + static_cast<std::ptrdiff_t>(data_at + n));
      at += data_at + n + 2;
    }
  } else if (has_length) {
    if (rest.size() < length) return std::unexpected(err(kIncomplete));
    p.body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
  } else {
    p.body.assign(rest.begin(), rest.end());
  }
  return p;
}

FetchResult https_fetch(const std::string& input_host, const std::string& input_path, std::uint64_t limit) {
  std::chrono::milliseconds total;
  {
    std::lock_guard lk(g_steer_mu);
    total = g_deadline;
  }
  const auto deadline = Steady::now() + total;
  std::string path = input_path;
  for (int n = 0;; ++n) {
    if (n == 4) return std::unexpected(err(kTooMany));
    if (Steady::now() >= deadline) return std::unexpected(err(kTooLong));
    QM_TRY(qm::Bytes reply, https_get(input_host, path, limit, deadline));
    QM_TRY(ParsedReply p, parse_reply(reply));
    if (p.status == 200) {
      if (p.body.size() > limit) return std::unexpected(err(kTooLarge));
      return std::move(p.body);
    }
    const bool redirect = p.status == 301 || p.status == 302 || p.status == 303 || p.status == 307 || p.status == 308;
    if (!redirect || !p.location) return qm::fail("Cisco returned " + std::to_string(p.status));
    const std::string loc(qm::trim(*p.location));
    if (loc.empty()) return std::unexpected(err(kOffHttps));
    // The address goes into the next request line: a line break in it would
    // add headers of the server's choosing, a blank would end the path.
    auto unusable = [](std::string_view v) {
      return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    };
    if (loc.starts_with("/") && !loc.starts_with("//")) {
      if (unusable(loc)) return std::unexpected(err(kUnusableAddress));
      path = loc;
    } else if (loc.starts_with("https://")) {
      std::string rest = loc.substr(8);
      rest = rest.substr(0, rest.find_first_of(" \t"));
      if (unusable(rest)) return std::unexpected(err(kUnusableAddress));
      const std::size_t slash = rest.find('/');
      std::string authority = rest.substr(0, slash);
      std::string new_path = "/";
      if (slash != std::string::npos) new_path.append(rest, slash + 1, std::string::npos);
      if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
      const std::string name = authority.substr(0, authority.find(':'));
      if (!ieq(name, input_host) || new_path.starts_with("//")) return std::unexpected(err(kOtherSite));
      path = new_path;
    } else {
      return std::unexpected(err(kOffHttps));
    }
  }
}

void https_worker(FetchInput in) {
  auto r = https_fetch(in.host, in.path, in.body_limit);
  in.sender->send(std::move(r));
}

#ifdef QM_TEST_HOOKS
void steer_fetch_connect(std::optional<std::string> host, std::uint16_t port, std::chrono::milliseconds deadline) {
  {
    std::lock_guard c(g_cfg_mu);
    g_cfg.reset();
  }
  std::lock_guard lk(g_steer_mu);
  g_connect_host = std::move(host);
  g_port = port;
  g_deadline = deadline;
}
#endif

}  // namespace encode
