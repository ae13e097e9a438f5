#include "tests/support/test_site_ws.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm_test {

namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// --- AgentConn ---------------------------------------------------------------

std::optional<std::string> AgentConn::next_text(Dur limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return !unread_.empty() || closed_; });
  if (unread_.empty()) return std::nullopt;
  auto t = std::move(unread_.front());
  unread_.pop_front();
  return t;
}

nlohmann::json AgentConn::next_json(Dur limit) {
  auto t = next_text(limit);
  if (!t) return nullptr;
  return nlohmann::json::parse(*t, nullptr, false);
}

nlohmann::json AgentConn::next_of_type(const std::string& type, Dur limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Dur>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto j = next_json(left);
    if (j.is_null()) return nullptr;
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

std::vector<std::string> AgentConn::all_texts() const {
  std::lock_guard lk(mu_);
  return all_;
}

std::size_t AgentConn::pings() const {
  std::lock_guard lk(mu_);
  return pings_;
}

bool AgentConn::wait_pings(std::size_t n, Dur limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pings_ >= n; });
}

bool AgentConn::wait_closed(Dur limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_; });
}

bool AgentConn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void AgentConn::push(Cmd c) {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    cmds_.push_back(std::move(c));
    w = waker_;
  }
  if (w) w();
}

void AgentConn::send_text(std::string text) { push({Cmd::Kind::text, std::move(text)}); }
void AgentConn::send_json(const nlohmann::json& j) { send_text(j.dump()); }
void AgentConn::send_ping(std::string payload) { push({Cmd::Kind::ping, std::move(payload)}); }
void AgentConn::close(std::uint16_t code) { push({Cmd::Kind::close, {}, code}); }
void AgentConn::drop() { push({Cmd::Kind::drop, {}}); }

void AgentConn::put_text(std::string t) {
  std::lock_guard lk(mu_);
  all_.push_back(t);
  unread_.push_back(std::move(t));
  cv_.notify_all();
}

void AgentConn::put_ping() {
  std::lock_guard lk(mu_);
  ++pings_;
  cv_.notify_all();
}

void AgentConn::put_closed() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<AgentConn::Cmd> AgentConn::take_cmd() {
  std::lock_guard lk(mu_);
  if (cmds_.empty()) return std::nullopt;
  auto c = std::move(cmds_.front());
  cmds_.pop_front();
  return c;
}

void AgentConn::set_waker(std::function<void()> w) {
  std::lock_guard lk(mu_);
  waker_ = std::move(w);
}

// --- AgentSite ---------------------------------------------------------------

namespace {

template <class WS>
asio::awaitable<void> read_loop(WS& ws, std::shared_ptr<AgentConn> conn) {
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    conn->put_text(beast::buffers_to_string(b.data()));
  }
}

template <class WS>
asio::awaitable<void> write_loop(WS& ws, std::shared_ptr<AgentConn> conn, Exchange& ex) {
  auto io = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(io);
  conn->set_waker([io, w = std::weak_ptr<asio::steady_timer>(wake)] {
    asio::post(io, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  struct Unset {
    std::shared_ptr<AgentConn> c;
    ~Unset() { c->set_waker({}); }
  } unset{conn};
  for (;;) {
    while (auto c = conn->take_cmd()) {
      boost::system::error_code ec;
      switch (c->kind) {
        case AgentConn::Cmd::Kind::text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(c->data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case AgentConn::Cmd::Kind::ping:
          co_await ws.async_ping(websocket::ping_data(c->data.c_str()), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case AgentConn::Cmd::Kind::close:
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(c->code)),
                                  asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        case AgentConn::Cmd::Kind::drop:
          ex.close_abrupt();
          co_return;
      }
      if (ec) co_return;
    }
    wake->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (conn->closed()) co_return;
  }
}

}  // namespace

AgentSite::AgentSite(TestSite& site, std::vector<std::string> paths)
    : site_(site), paths_(std::move(paths)), sh_(std::make_shared<Shared>()) {
  for (const auto& p : paths_) site_.on(p, Handler([this](Exchange& ex) { return serve(ex); }));
}

void AgentSite::script(std::vector<Reply> answers) {
  std::lock_guard lk(sh_->mu);
  for (auto& a : answers) sh_->script.push_back(std::move(a));
}

std::shared_ptr<AgentConn> AgentSite::next_conn(AgentConn::Dur limit) {
  std::unique_lock lk(sh_->mu);
  if (!sh_->cv.wait_for(lk, limit, [&] { return sh_->conns.size() > sh_->taken; })) return nullptr;
  return sh_->conns[sh_->taken++];
}

std::size_t AgentSite::accepted() const {
  std::lock_guard lk(sh_->mu);
  return sh_->conns.size();
}

std::vector<RecordedRequest> AgentSite::upgrades() const {
  std::vector<RecordedRequest> out;
  for (auto& r : site_.requests()) {
    std::string path = r.target.substr(0, r.target.find('?'));
    for (auto& p : paths_)
      if (p == path) out.push_back(r);
  }
  return out;
}

bool AgentSite::wait_upgrades(std::size_t n, AgentConn::Dur limit) const {
  std::unique_lock lk(sh_->mu);
  return sh_->cv.wait_for(lk, limit, [&] { return sh_->requests >= n; });
}

asio::awaitable<void> AgentSite::serve(Exchange& ex) {
  auto sh = sh_;
  std::optional<Reply> scripted;
  {
    std::lock_guard lk(sh->mu);
    ++sh->requests;
    if (!sh->script.empty()) {
      scripted = std::move(sh->script.front());
      sh->script.pop_front();
    }
    sh->cv.notify_all();
  }
  if (scripted) {
    co_await play(*scripted, ex);
    co_return;
  }
  auto run = [&](auto& next) -> asio::awaitable<void> {
    websocket::stream<std::remove_reference_t<decltype(next)>&> ws(next);
    auto conn = std::make_shared<AgentConn>();
    ws.control_callback([conn](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) conn->put_ping();
    });
    boost::system::error_code ec;
    co_await ws.async_accept(ex.request(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lk(sh->mu);
      sh->conns.push_back(conn);
      sh->cv.notify_all();
    }
    co_await (read_loop(ws, conn) || write_loop(ws, conn, ex));
    conn->put_closed();
    ex.close_abrupt();
  };
  if (auto* t = ex.tls_stream()) co_await run(*t);
  else if (auto* p = ex.plain_socket()) co_await run(*p);
}

}  // namespace qm_test
