#include "src/site/connect.hpp"

#include <memory>
#include <mutex>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "platform/own_handles.hpp"
#include "src/site/net_deadline.hpp"
#include "src/site/site.hpp"

namespace public_mode {
namespace {

using tcp = asio::ip::tcp;
using Addresses = qm::Result<std::vector<asio::ip::address>>;

#ifdef QM_TEST_HOOKS
std::mutex g_resolver_mu;
TestResolver g_resolver;
#endif

Addresses system_lookup(const std::string& host) {
#ifdef QM_TEST_HOOKS
  TestResolver scripted;
  {
    std::lock_guard lk(g_resolver_mu);
    scripted = g_resolver;
  }
  if (scripted) return scripted(host);
#endif
  asio::io_context io;
  tcp::resolver r(io);
  qm::error_code ec;
  auto results = r.resolve(std::string(bare_host(host)), "0", tcp::resolver::numeric_service, ec);
  if (ec) return qm::fail("failed to look up address information: " + ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& e : results) out.push_back(e.endpoint().address());
  return out;
}

// The lookup runs on the blocking pool; the caller stops waiting at its
// limit even though a stuck system lookup cannot be called back.
qm::Task<Addresses> lookup(const std::string& host, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  qm::Chan<Addresses> done(ex, 1);
  qm::post_blocking(ex, [done, host] { done.send(system_lookup(host)); });
  auto got = co_await qm::within(qm::real_clock(), limit, done.recv());
  if (!got) co_return qm::fail(qm::ErrorKind::timed_out, "the website's name could not be looked up in time");
  if (!*got) co_return qm::fail("the website's name could not be looked up");
  co_return std::move(**got);
}

qm::Task<ConnectResult> connect_on_strand(std::string host, std::uint16_t port, bool v6, ConnectLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  ConnectResult r;
  auto addrs = co_await lookup(host, limits.lookup);
  if (!addrs) {
    r.kind = ConnectKind::failed;
    r.error = addrs.error();
    co_return r;
  }
  std::vector<asio::ip::address> family;
  for (const auto& a : *addrs)
    if (a.is_v6() == v6) family.push_back(a);
  if (family.empty()) {
    r.kind = ConnectKind::no_address;
    co_return r;
  }
  qm::Error last;
  for (const auto& a : family) {
    tcp::endpoint ep(a, port);
    tcp::socket s(ex);
    qm::error_code ec;
    s.open(ep.protocol(), ec);
    if (!ec) {
      platform::keep_socket_from_children(s);
      NetDeadline deadline(ex);
      deadline.arm(limits.attempt, [&s] {
        qm::error_code ignored;
        s.close(ignored);
      });
      co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      deadline.disarm();
      if (deadline.fired()) ec = asio::error::timed_out;
    }
    if (!ec) {
      r.kind = ConnectKind::connected;
      r.socket.emplace(std::move(s));
      co_return r;
    }
    std::string text = net_error_text(ec);
    if (is_link_drop_error(text)) {
      r.kind = ConnectKind::dropped;
      co_return r;
    }
    last = qm::Error{text, ec == asio::error::timed_out ? qm::ErrorKind::timed_out : qm::ErrorKind::other};
  }
  r.kind = ConnectKind::failed;
  r.error = std::move(last);
  co_return r;
}

}  // namespace

qm::Task<ConnectResult> connect_tcp(std::string host, std::uint16_t port, bool v6, ConnectLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  // One strand for the socket, its deadline and this routine, so a deadline
  // that closes the socket never runs beside an operation on it.
  co_return co_await qm::run_on(asio::make_strand(ex), connect_on_strand(std::move(host), port, v6, limits));
}

bool is_link_drop_error(std::string_view text) {
  std::string t = qm::ascii_lower(text);
  for (std::string_view m : {"403", "reset", "forcibly closed", "connection aborted", "unexpected eof", "broken pipe"})
    if (t.find(m) != std::string::npos) return true;
  return false;
}

std::string net_error_text(const qm::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "connection refused";
  if (ec == e::connection_reset) return "connection reset by peer";
  if (ec == e::connection_aborted) return "connection aborted";
  if (ec == e::broken_pipe) return "broken pipe";
  if (ec == e::timed_out) return "connection timed out";
  if (ec == e::network_unreachable) return "network is unreachable";
  if (ec == e::host_unreachable) return "no route to host";
  if (ec == e::eof) return "unexpected eof";
  if (ec == e::operation_aborted) return "the operation was cancelled";
  return ec.message();
}

#ifdef QM_TEST_HOOKS
void test_set_resolver(TestResolver r) {
  std::lock_guard lk(g_resolver_mu);
  g_resolver = std::move(r);
}
#endif

}  // namespace public_mode
