#include "src/public_mode/link/link_loop.hpp"

#include <csignal>
#include <limits>

#include "base/clock.hpp"
#include "base/strand.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/site/site.hpp"

namespace public_mode {

namespace asio = qm::asio;
using qm::Task;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// --- Pacing ------------------------------------------------------------------

Span doubled_within(Span d, Span lo, Span hi) {
  Span twice = d.count() > std::numeric_limits<Span::rep>::max() / 2 ? hi : d * 2;
  if (twice < lo) return lo;
  if (twice > hi) return hi;
  return twice;
}

std::chrono::milliseconds short_wait(Span backoff, std::int64_t wall_ns) {
  std::int64_t b = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
  std::int64_t q = b / 4;
  std::int64_t jitter = (wall_ns < 0 ? 0 : wall_ns) % (std::max<std::int64_t>(q, 1) + 1);
  return std::chrono::milliseconds(std::min<std::int64_t>(b + jitter, 10'000));
}

// --- Where the upgrade goes ----------------------------------------------------

qm::Result<WsTarget> ws_target(std::string_view site, std::string_view path) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  WsTarget t;
  std::string_view rest;
  if (site.starts_with("https://")) {
    t.tls = true;
    rest = site.substr(8);
  } else if (site.starts_with("http://")) {
    t.tls = false;
    rest = site.substr(7);
  } else {
    return qm::fail("website address is not usable");
  }
  std::string full = std::string(rest) + std::string(path);
  auto slash = full.find('/');
  t.authority = full.substr(0, slash);
  t.target = slash == std::string::npos ? "/" : full.substr(slash);
  // The host is the authority without a port made of digits.
  std::string_view a = t.authority;
  if (auto c = a.rfind(':'); c != std::string_view::npos && (a.front() != '[' || a.find(']') < c)) {
    auto port = a.substr(c + 1);
    bool digits = !port.empty();
    for (char ch : port) digits = digits && ch >= '0' && ch <= '9';
    if (digits) a = a.substr(0, c);
  }
  t.host = std::string(a);
  return t;
}

bool usable_location(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// --- One attempt -----------------------------------------------------------------

namespace {

qm::Error late_error(Span limit) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return qm::Error{"the website did not answer within " + std::to_string(s) + " s", qm::ErrorKind::timed_out};
}

// Closes the stream when the attempt's time is up; a wait on the network
// then ends on every platform.
Task<void> close_at(qm::Clock* clock, qm::Clock::Mono due, std::weak_ptr<ByteStream> s, std::shared_ptr<bool> fired) {
  co_await clock->sleep_until(due);
  // Cut short because the attempt finished first.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (auto p = s.lock()) {
    *fired = true;
    p->close();
  }
  qm::Chan<int> never(co_await asio::this_coro::executor);
  co_await never.recv();
}

Task<std::expected<std::unique_ptr<WsConn>, UpgradeError>> tls_and_upgrade(asio::ip::tcp::socket sock, WsTarget t,
                                                                           qm::Clock* clock, qm::Clock::Mono due,
                                                                           Span limit) {
  std::shared_ptr<ByteStream> bs;
  std::shared_ptr<TlsByteStream> tls;
  if (t.tls) {
    auto made = tls_byte_stream(std::move(sock), tls_client_config(), t.host);
    if (!made) co_return std::unexpected(UpgradeError{made.error(), 0, {}});
    tls = *made;
    bs = tls;
  } else {
    bs = plain_byte_stream(std::move(sock));
  }
  auto fired = std::make_shared<bool>(false);
  auto body = [](std::shared_ptr<ByteStream> bs, std::shared_ptr<TlsByteStream> tls,
                 WsTarget t) -> Task<std::expected<std::unique_ptr<WsConn>, UpgradeError>> {
    if (tls) {
      auto h = co_await tls->handshake();
      if (!h) co_return std::unexpected(UpgradeError{h.error(), 0, {}});
    }
    co_return co_await ws_upgrade(bs, t.authority, t.target);
  };
  auto r = co_await (body(bs, tls, t) || close_at(clock, due, bs, fired));
  bs.reset();
  tls.reset();
  if (r.index() != 0) co_return std::unexpected(UpgradeError{late_error(limit), 0, {}});
  auto out = std::move(std::get<0>(r));
  if (!out && *fired) co_return std::unexpected(UpgradeError{late_error(limit), 0, {}});
  co_return out;
}

Task<DialResult> dial_on_strand(DialRequest r) {
  auto due = r.clock->now() + r.limit;
  DialResult out;
  auto raced = co_await (connect_tcp(r.host, r.port, r.v6) || r.clock->sleep_until(due));
  if (raced.index() != 0) {
    out.connect = ConnectKind::failed;
    out.error = late_error(r.limit);
    co_return out;
  }
  auto* c = &std::get<0>(raced);
  out.connect = c->kind;
  if (c->kind != ConnectKind::connected) {
    out.error = c->error;
    co_return out;
  }
  auto u = co_await tls_and_upgrade(std::move(*c->socket), r.ws, r.clock, due, r.limit);
  if (u) out.ws = std::move(*u);
  else out.upgrade = std::move(u.error());
  co_return out;
}

}  // namespace

Task<DialResult> dial_website(DialRequest r) {
  // One strand for the connection, its deadline and the handshakes.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await qm::run_on(asio::make_strand(ex), dial_on_strand(std::move(r)));
}

Task<AttemptResult> link_attempt(std::string site, bool v6, const Dialer& dial) {
  std::string path = "/agent";
  auto failed = [](qm::Error e) { return AttemptResult{AttemptEnd::failed, nullptr, std::move(e)}; };
  for (int requests = 0;; ++requests) {
    if (requests >= 4) co_return failed(qm::Error{"website redirected too many times"});
    auto t = ws_target(site, path);
    if (!t) co_return failed(t.error());
    auto addr = normalise_site(site);
    if (!addr) co_return failed(addr.error());
    // Named first: GCC 12 mishandles a braced temporary inside co_await.
    DialRequest req{addr->host, addr->port, v6, *t};
    auto d = co_await dial(std::move(req));
    switch (d.connect) {
      case ConnectKind::no_address:
        co_return AttemptResult{AttemptEnd::no_address, nullptr, {}};
      case ConnectKind::dropped:
        co_return AttemptResult{AttemptEnd::refused, nullptr, {}};
      case ConnectKind::failed:
        co_return failed(d.error);
      case ConnectKind::connected:
        break;
    }
    if (d.ws) co_return AttemptResult{AttemptEnd::upgraded, std::move(d.ws), {}};
    UpgradeError u = d.upgrade ? std::move(*d.upgrade) : UpgradeError{qm::Error{"the upgrade failed"}, 0, {}};
    if (u.status == 403 || is_link_drop_error(u.error.text)) co_return AttemptResult{AttemptEnd::refused, nullptr, {}};
    bool redirect = u.status == 301 || u.status == 302 || u.status == 303 || u.status == 307 || u.status == 308;
    if (redirect && u.location && usable_location(*u.location)) {
      auto next = redirect_target(site, path, *u.location);
      if (!next) co_return failed(next.error());
      site = std::move(next->first);
      path = std::move(next->second);
      continue;
    }
    co_return failed(std::move(u.error));
  }
}

// --- The loop ----------------------------------------------------------------------

bool drop_current_account(AppState& app) {
  auto g = lock_saved(app);
  Saved& s = *g;
  std::string current = s.token;
  std::erase_if(s.accounts, [&](const LinkedAccount& a) { return a.token == current; });
  bool other = !s.accounts.empty();
  if (other) {
    s.token = s.accounts.front().token;
    s.api_token = s.accounts.front().api_token;
  } else {
    s.token.clear();
    s.api_token.clear();
  }
  (void)save_settings(s);
  return other;
}

namespace {

class LinkLoop {
 public:
  LinkLoop(std::shared_ptr<AppState> app, LinkLoopOptions o) : app_(std::move(app)), o_(std::move(o)), env_(*o_.nb) {
    if (!o_.dial)
      o_.dial = [clock = env_.clock, limit = o_.attempt_limit](DialRequest r) {
        r.clock = clock;
        r.limit = limit;
        return dial_website(std::move(r));
      };
    if (!o_.run)
      o_.run = [nb = o_.nb](std::unique_ptr<WsConn> ws, std::shared_ptr<AppState> app, Saved s) {
        return run_link(std::move(ws), std::move(app), std::move(s), nb);
      };
  }

  Task<qm::Result<void>> run() {
    auto& clock = *env_.clock;
    loop_start_ = clock.now();
    for (;;) {
      auto r = co_await cycle();
      if (!r) co_return r;
    }
  }

 private:
  Task<qm::Result<void>> cycle() {
    auto& clock = *env_.clock;
    Saved snap = with_saved(*app_, [](Saved& s) {
      if (refresh_reported_name(s)) (void)save_settings(s);
      return s;
    });
    bool connected = false, refused = false, link_failed = false;
    std::unique_ptr<WsConn> ws;
    for (bool v6 : {false, true}) {
      if (v6 && ipv6_refused_) break;
      auto a = co_await link_attempt(snap.site, v6, o_.dial);
      if (a.end == AttemptEnd::upgraded) {
        ws = std::move(a.ws);
        break;
      }
      if (a.end == AttemptEnd::refused) {
        refused = true;
        if (!v6) {
          env_.err_line("Quillmere: the website refused the connection. Waiting before trying again.");
        } else {
          ipv6_refused_ = true;
          if (!ipv6_notice_shown_) {
            env_.err_line("Quillmere: the website refused the IPv6 address. Using IPv4.");
            ipv6_notice_shown_ = true;
          }
        }
      } else if (a.end == AttemptEnd::failed) {
        env_.err_line("Quillmere: " + a.error.text);
        if (!refused) backoff_ = doubled_within(backoff_, 1s, 10s);
      }
    }

    if (ws) {
      backoff_ = 1s;
      connected = true;
      auto outcome = co_await o_.run(std::move(ws), app_, snap);
      if (outcome) {
        website_notice_shown_ = false;
        with_backoff(*app_, [](LinkBackoff& b) {
          b.reconnect_wait = 1s;
          b.first_rejection.reset();
        });
      } else {
        link_failed = true;
        auto r = co_await on_error(outcome.error().text);
        if (!r) co_return r;
      }
      auto r = co_await after_link();
      if (!r) co_return r;
    }

    std::chrono::steady_clock::duration wait{};
    if (!connected) {
      if (refused) backoff_ = 10s;
      wait = short_wait(backoff_, wall_ns());
    } else if (!link_failed) {
      backoff_ = doubled_within(backoff_, 1s, 10s);
      wait = short_wait(backoff_, wall_ns());
    } else {
      wait = with_backoff(*app_, [](LinkBackoff& b) {
        auto w = b.reconnect_wait;
        b.reconnect_wait = doubled_within(w, 1s, 300s);
        return w;
      });
    }
    if (o_.waiting) o_.waiting(wait);
    co_await clock.sleep_for(wait);
    co_return qm::ok();
  }

  std::int64_t wall_ns() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock->wall().time_since_epoch()).count();
    return ns < 0 ? 0 : ns;
  }

  Task<qm::Result<void>> on_error(const std::string& text) {
    if (text == "token") co_return co_await token_rule();
    if (text == "website") {
      if (!website_notice_shown_) {
        env_.err_line("Quillmere: the website token was not accepted. Press New website token at " + page_url() + ".");
        website_notice_shown_ = true;
      }
    } else if (text == "busy") {
      env_.err_line("Quillmere: the previous connection is still up. Connecting again.");
    } else {
      env_.err_line("Quillmere: " + text);
    }
    co_return qm::ok();
  }

  Task<qm::Result<void>> token_rule() {
    auto e = env_.clock->now() - loop_start_;
    bool give_up = with_backoff(*app_, [&](LinkBackoff& b) {
      if (!b.first_rejection) {
        b.first_rejection = e;
        return false;
      }
      if (e < *b.first_rejection || std::chrono::duration_cast<std::chrono::seconds>(e - *b.first_rejection) < 600s)
        return false;
      b.first_rejection.reset();
      return true;
    });
    if (!give_up) {
      env_.err_line("Quillmere: this sign-in was not accepted. Trying again.");
      co_return qm::ok();
    }
    if (drop_current_account(*app_)) co_return qm::ok();
    env_.err_line("This computer needs to sign in again.");
    co_return co_await sign_in(app_, o_.nb, true);
  }

  Task<qm::Result<void>> after_link() {
    bool no_token = with_saved(*app_, [](Saved& s) { return s.token.empty(); });
    if (no_token && !env_.privacy->any_live_code()) end_all_sessions(*env_.banner);
    std::size_t n = held_count();
    if (n > 0) {
      env_.banner->set_count(n);
      env_.banner->show();
      app_->live_sessions.store(n);
    } else {
      env_.banner->hide_now();
      app_->live_sessions.store(0);
      co_await env_.router_port->close();
    }
    no_token = with_saved(*app_, [](Saved& s) { return s.token.empty(); });
    if (no_token && !env_.privacy->any_live_code()) co_return co_await sign_in(app_, o_.nb, true);
    co_return qm::ok();
  }

  std::shared_ptr<AppState> app_;
  LinkLoopOptions o_;
  const Neighbours& env_;
  Span backoff_ = 1s;
  qm::Clock::Mono loop_start_{};
  bool ipv6_refused_ = false;
  bool ipv6_notice_shown_ = false;
  bool website_notice_shown_ = false;
};

}  // namespace

Task<qm::Result<void>> run_link_loop(std::shared_ptr<AppState> app, LinkLoopOptions o) {
  o.nb->out_line("Quillmere is running. Open it from the tray icon, or at " + page_url() + ".");
  auto ex = co_await asio::this_coro::executor;
  if (o.ctrl_c) asio::co_spawn(ex, ctrl_c_task(app, o.nb), asio::detached);
  LinkLoop loop(std::move(app), std::move(o));
  co_return co_await loop.run();
}

Task<void> ctrl_c_task(std::shared_ptr<AppState> app, NeighboursPtr nb) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT);
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)sig;
  // The runtime going away is not a Ctrl-C.
  if (ec == asio::error::operation_aborted) co_return;
  auto& env = *nb;
  co_await env.router_port->close();
  env.input->stop_hook_thread();
  env.exit->exit(0);
}

}  // namespace public_mode
