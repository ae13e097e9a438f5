#include "src/public_mode/page/page.hpp"

#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "platform/system.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "platform/desktop.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/public_mode/link/signin.hpp"
#include "base/strand.hpp"

namespace public_mode {
namespace {

namespace beast = boost::beast;
using tcp = qm::asio::ip::tcp;

PageResponse text_reply(http::status st, std::string body, const char* type = "text/plain; charset=utf-8") {
  PageResponse r(st, 11);
  r.set(http::field::content_type, type);
  r.body() = std::move(body);
  return r;
}

qm::Task<PageResponse> page_home(const PageRequest&, std::shared_ptr<AppState>) {
  co_return text_reply(http::status::ok,
                       "<!doctype html><html><body style=\"background:#12110f;color:#f4f1ea\">Quillmere is running on "
                       "this computer.</body></html>",
                       "text/html; charset=utf-8");
}

qm::Task<PageResponse> page_not_ready(const PageRequest&, std::shared_ptr<AppState>) {
  co_return text_reply(http::status::not_implemented, "This page cannot change that yet. Nothing was changed.");
}

qm::Task<void> serve_connection(tcp::socket s, const PageRouter& router) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  for (;;) {
    PageRequest req;
    // A local program that opens a connection and sends nothing does not
    // keep it for ever.
    stream.expires_after(std::chrono::seconds(30));
    qm::error_code ec;
    co_await http::async_read(stream, buf, req, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    if (ec) break;
    PageResponse res = co_await page_middleware(req, router);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  qm::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

PageRouter page_router(std::shared_ptr<AppState> state) {
  PageRouter r;
  r.state = std::move(state);
  r.routes[{http::verb::get, "/"}] = page_home;
  for (const char* p : {"/enroll", "/unlink", "/local", "/rotate", "/show", "/rekey", "/show-agent", "/ask", "/sharing",
                        "/upnp", "/forget-plain", "/kick", "/guest/add", "/guest/revoke", "/guest/change"})
    r.routes[{http::verb::post, p}] = page_not_ready;
  return r;
}

qm::Task<PageResponse> page_middleware(const PageRequest& req, const PageRouter& router) {
  const std::string self = "127.0.0.1:" + std::to_string(PAGE_PORT);
  auto host = req.find(http::field::host);
  auto origin = req.find(http::field::origin);
  bool ours = host != req.end() && host->value() == self &&
              (origin == req.end() || origin->value() == page_url());
  PageResponse res;
  if (!ours) {
    res = text_reply(http::status::forbidden, "Open this page at " + page_url());
  } else {
    std::string path(req.target().substr(0, req.target().find('?')));
    auto it = router.routes.find({req.method(), path});
    if (it == router.routes.end())
      res = text_reply(http::status::not_found, "This page has no such address.");
    else
      res = co_await it->second(req, router.state);
  }
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.set("x-frame-options", "DENY");
  res.set("referrer-policy", "no-referrer");
  co_return res;
}

qm::Task<void> page_server_task(tcp::acceptor listener, PageRouter router) {
  auto ex = co_await qm::asio::this_coro::executor;
  auto shared = std::make_shared<PageRouter>(std::move(router));
  for (;;) {
    qm::error_code ec;
    // Each connection on a strand of its own, its socket and timers with it.
    auto conn = qm::own_strand(ex);
    tcp::socket s(conn);
    co_await listener.async_accept(s, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    if (ec) {
      if (ec == qm::asio::error::operation_aborted || !listener.is_open()) co_return;
      // Out of descriptors, say: try again a little later, not at once.
      qm::asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      continue;
    }
    qm::asio::co_spawn(
        conn, [s = std::move(s), shared]() mutable -> qm::Task<void> { co_await serve_connection(std::move(s), *shared); },
        qm::asio::detached);
  }
}

void set_sharing(bool on, AppState& state) {
  {
    auto g = lock_saved(state);
    g->sharing = on;
    (void)save_settings(*g);
    tray::show_sharing(on);
  }
  state.link_reset.raise();
  qm::out_line(on ? "Sharing is on. Remote viewers can connect." : "Sharing is off. Remote viewers cannot connect.");
}

qm::Task<void> command_task(qm::Chan<tray::TrayCommand> commands, std::shared_ptr<AppState> state) {
  while (auto c = co_await commands.recv()) {
    switch (*c) {
      case tray::TrayCommand::open_page: open_in_browser(page_url()); break;
      case tray::TrayCommand::toggle_sharing: set_sharing(!lock_saved(*state)->sharing, *state); break;
      case tray::TrayCommand::quit:
        std::fflush(nullptr);
        std::_Exit(0);
    }
  }
}

}  // namespace public_mode
