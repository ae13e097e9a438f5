#include "src/public_mode/link/link.hpp"

#include <openssl/evp.h>

#include <array>
#include <random>

#include "base/strand.hpp"
#include "base/text.hpp"
#include "base/json_text.hpp"
#include "platform/rng.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_site.hpp"
#include "src/public_mode/link/link_viewers.hpp"
#include "src/public_mode/link/site_ready.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {

namespace asio = qm::asio;
using json = nlohmann::json;
using qm::Task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A write the website does not take within this time (a peer that stopped
// reading) ends the connection, so the link never hangs in a send.
constexpr std::chrono::seconds SEND_LIMIT{30};

template <class T>
Task<bool> ready_or_never(const qm::Chan<T>& ch, bool listen) {
  if (listen) co_return co_await ch.ready();
  qm::Chan<int> never(co_await asio::this_coro::executor);
  (void)co_await never.recv();
  co_return false;
}

Task<void> sleep_or_never(qm::Clock& clock, std::optional<qm::Clock::Mono> due) {
  if (due) {
    co_await clock.sleep_until(*due);
    co_return;
  }
  qm::Chan<int> never(co_await asio::this_coro::executor);
  co_await never.recv();
}

// Closes the connection when a write outlives SEND_LIMIT; the write then
// fails on every platform. A sleep that was cut short because the write
// finished first ends here without closing anything.
Task<void> send_watch(WsConn& ws, qm::Clock& clock) {
  co_await clock.sleep_for(SEND_LIMIT);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  ws.close();
  qm::Chan<int> never(co_await asio::this_coro::executor);
  co_await never.recv();
}

// One frame to the website within SEND_LIMIT. The frame is built here from
// plain values, so no awaitable has to be handed in from the caller.
Task<qm::Result<void>> bounded_send(WsConn& ws, WsOp op, std::string payload, qm::Clock& clock) {
  auto r = co_await (ws.send(op, std::move(payload)) || send_watch(ws, clock));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return qm::fail("the website did not take a message in time");
}

std::string close_payload(std::uint16_t code) {
  if (code == 0) return {};
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

void closed_line(const Neighbours& nb) { nb.err_line("Quillmere: the website connection closed. Connecting again."); }

Step drop() { return LinkEnd{true, {}}; }

std::string token_hash_of(std::string_view token) {
  if (token.size() != 64 || !qm::is_hex(token)) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  return qm::to_hex(std::span<const std::uint8_t>(md, len));
}

std::uint32_t seed() {
  std::array<std::uint8_t, 4> b{};
  if (!platform::try_random(b)) return 1;
  return static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

// The things the wait loop listens to.
enum Source {
  src_nudge,
  src_port,
  src_deadline,
  src_event,
  src_reset,
  src_tick,
  src_frame,
  src_text,
  src_ended,
  source_count
};

struct Arrival {
  Source src{};
  std::optional<std::string> text;  // port_ready id or site_texts text
  std::optional<LinkEvent> event;
  std::optional<qm::Result<WsFrame>> frame;
  std::optional<SessionEnded> ended;
};

// Waits until the cancellation of the `||` this task is part of.
Task<void> until_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  qm::Chan<int> never(co_await asio::this_coro::executor);
  co_await never.recv();
}

// The reader: one frame ahead of the loop. After a read error it waits to be
// cancelled, so the loop always sees the error.
Task<void> read_frames(WsConn& ws, qm::Chan<qm::Result<WsFrame>>& frames) {
  for (;;) {
    auto f = co_await ws.read();
    bool failed = !f;
    bool passed = co_await frames.async_send(std::move(f));
    if (!passed || failed) break;
  }
  co_await until_cancelled();
}

// Forwards each raise of the application's link reset into `to`, which the
// loop polls, once `go` is sent (right after the hello). The listener is made
// before the hello goes out, so a raise while it is on its way, or at once
// after it, is kept until then and not lost.
Task<void> forward_reset(LinkReset::Listener l, qm::Chan<bool> go, qm::Chan<bool> to) {
  auto started = co_await go.recv();
  if (started) {
    for (;;) {
      auto raised = co_await l.wait();
      if (!raised || !to.send(true)) break;
    }
  }
  co_await until_cancelled();
}

class Loop {
 public:
  Loop(LinkState& st, qm::Chan<qm::Result<WsFrame>>& frames, qm::Chan<bool> reset_go, qm::Chan<bool> reset)
      : st_(st), frames_(frames), env_(*st.nb), rng_(seed()), reset_go_(std::move(reset_go)), reset_(std::move(reset)) {}

  Task<LinkOutcome> run();

 private:
  Task<LinkOutcome> finish(LinkEnd end);
  std::optional<qm::Clock::Mono> pong_deadline() const;
  std::optional<Arrival> poll(qm::Clock::Mono now, std::optional<qm::Clock::Mono> deadline);
  Task<std::optional<Arrival>> wait(std::optional<qm::Clock::Mono> deadline);
  Task<Step> handle(Arrival a, std::optional<qm::Clock::Mono> deadline);
  Task<Step> on_tick();
  Task<Step> on_frame(qm::Result<WsFrame> f);
  std::string ping_text() const;

  LinkState& st_;
  qm::Chan<qm::Result<WsFrame>>& frames_;
  const Neighbours& env_;
  std::minstd_rand rng_;
  qm::Chan<bool> reset_go_;
  qm::Chan<bool> reset_;
  qm::Clock::Mono next_tick_{};
  std::array<bool, source_count> open_{};
};

std::string Loop::ping_text() const {
  json p = json::object();
  p["type"] = "ping";
  p["token"] = st_.settings.token;
  return json_text::compact(p);
}

std::optional<qm::Clock::Mono> Loop::pong_deadline() const {
  if (!st_.ping_sent || !st_.pong_seen) return std::nullopt;
  bool idle = st_.sessions.empty() && st_.awaiting_port.empty();
  return *st_.ping_sent + (idle ? PONG_LIMIT_IDLE : PONG_LIMIT);
}

Task<LinkOutcome> Loop::run() {
  auto& clock = *env_.clock;
  open_.fill(true);

  // Sessions a dropped link left running come back under this link; one
  // that ended meanwhile is not held any more.
  auto adopted = adopt_held();
  st_.end_all_epoch = adopted.end_all_epoch;
  std::size_t gone = 0;
  for (auto& [id, e] : adopted.entries) {
    if (e.task && e.task->done) {
      ++gone;
      continue;
    }
    if (e.task) e.task->tell_end_to(id, st_.ended);
    st_.held_ids.push_back(id);
    st_.offered.insert(id);
    st_.sessions.insert_or_assign(id, std::move(e));
  }
  adopted.entries.clear();
  if (gone > 0) {
    for (std::size_t i = 0; i < gone; ++i) env_.banner->release();
    if (lower_live_sessions(*st_.app, gone) == 0 && st_.sessions.empty()) co_await env_.router_port->close();
  }

  auto [name, windows] = with_saved(*st_.app, [](Saved& s) {
    if (refresh_reported_name(s)) (void)save_settings(s);
    return std::pair{s.name, s.windows_name};
  });
  auto privacy = env_.privacy->hello_fields(st_.settings.token.empty() ? std::string() : st_.settings.computer_id);
  st_.hello = build_hello(st_.settings, name, windows, st_.held_ids, privacy, env_.privacy->any_live_code());
  Step sent = co_await st_.send(json_text::compact(st_.hello));
  if (sent) co_return co_await finish(std::move(*sent));

  install_link(LinkHandle(st_.nudge));
  install_site_texts(st_.site_sender);
  st_.relays = std::make_shared<RelayList>();
  reset_go_.send(true);

  // The interval's first tick is at once.
  next_tick_ = clock.now() + PING_EVERY;
  st_.last_received = clock.now();
  st_.pong_seen = false;
  sent = co_await st_.send(ping_text());
  if (sent) co_return co_await finish(std::move(*sent));
  st_.ping_sent = clock.now();

  for (;;) {
    auto deadline = pong_deadline();
    auto a = poll(clock.now(), deadline);
    if (!a) {
      auto waited = co_await wait(deadline);
      a = std::move(waited);
    }
    if (!a) continue;  // a channel closed; it is no longer listened to
    Step step = co_await handle(std::move(*a), deadline);
    if (!step) {
      Step started = co_await start_pending(st_);
      step = std::move(started);
    }
    if (step) {
      auto out = co_await finish(std::move(*step));
      co_return out;
    }
  }
}

std::optional<Arrival> Loop::poll(qm::Clock::Mono now, std::optional<qm::Clock::Mono> deadline) {
  std::size_t start = rng_() % source_count;
  for (std::size_t i = 0; i < source_count; ++i) {
    auto src = static_cast<Source>((start + i) % source_count);
    if (!open_[src]) continue;
    Arrival a{src};
    switch (src) {
      case src_nudge:
        if (st_.nudge.try_recv()) return a;
        break;
      case src_port:
        if ((a.text = st_.port_ready.try_recv())) return a;
        break;
      case src_deadline:
        if (deadline && now >= *deadline) return a;
        break;
      case src_event:
        if ((a.event = st_.events.try_recv())) return a;
        break;
      case src_reset:
        if (reset_.try_recv()) return a;
        break;
      case src_tick:
        if (now >= next_tick_) return a;
        break;
      case src_frame:
        if ((a.frame = frames_.try_recv())) return a;
        break;
      case src_text:
        if ((a.text = st_.site_texts.try_recv())) return a;
        break;
      case src_ended:
        if ((a.ended = st_.ended.try_recv())) return a;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Waits for any source without taking from a channel: a receive that loses
// the race of `||` would throw its value away. The next poll takes it.
Task<std::optional<Arrival>> Loop::wait(std::optional<qm::Clock::Mono> deadline) {
  auto& clock = *env_.clock;
  auto r = co_await (ready_or_never(st_.nudge, open_[src_nudge]) || ready_or_never(st_.port_ready, open_[src_port]) ||
                     sleep_or_never(clock, deadline) || ready_or_never(st_.events, open_[src_event]) ||
                     ready_or_never(reset_, open_[src_reset]) || clock.sleep_until(next_tick_) ||
                     ready_or_never(frames_, open_[src_frame]) || ready_or_never(st_.site_texts, open_[src_text]) ||
                     ready_or_never(st_.ended, open_[src_ended]));
  auto src = static_cast<Source>(r.index());
  if (src == src_deadline || src == src_tick) co_return Arrival{src};
  bool has = false;
  switch (r.index()) {
    case 0: has = std::get<0>(r); break;
    case 1: has = std::get<1>(r); break;
    case 3: has = std::get<3>(r); break;
    case 4: has = std::get<4>(r); break;
    case 6: has = std::get<6>(r); break;
    case 7: has = std::get<7>(r); break;
    case 8: has = std::get<8>(r); break;
    default: break;
  }
  if (!has) open_[src] = false;  // closed and drained: no longer listened to
  co_return std::nullopt;
}

Task<Step> Loop::handle(Arrival a, std::optional<qm::Clock::Mono> deadline) {
  switch (a.src) {
    case src_nudge:
      co_return co_await on_guest_cutoffs(st_);
    case src_port:
      co_return co_await on_port_done(st_, std::move(*a.text));
    case src_deadline: {
      auto limit = std::chrono::duration_cast<std::chrono::seconds>(*deadline - *st_.ping_sent).count();
      env_.err_line("Quillmere: the website did not answer the program's ping within " + std::to_string(limit) +
                    " s. Connecting again.");
      co_return drop();
    }
    case src_event:
      co_return co_await on_prompt_answer(st_, std::move(*a.event));
    case src_reset:
      end_link_sessions(st_);
      co_return drop();
    case src_tick:
      co_return co_await on_tick();
    case src_frame:
      co_return co_await on_frame(std::move(*a.frame));
    case src_text:
      co_return co_await st_.send(std::move(*a.text));
    case src_ended:
      co_await on_session_ended(st_, std::move(*a.ended));
      co_return std::nullopt;
    default:
      co_return std::nullopt;
  }
}

Task<Step> Loop::on_tick() {
  auto& clock = *env_.clock;
  next_tick_ += PING_EVERY;
  auto now = clock.now();
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - st_.last_received).count();
  if (quiet > SILENCE_LIMIT.count()) {
    env_.err_line("Quillmere: the website connection was silent for " + std::to_string(quiet) + " s. Connecting again.");
    co_return drop();
  }
  auto text_sent = co_await bounded_send(*st_.ws, WsOp::text, ping_text(), *env_.clock);
  if (!text_sent) {
    closed_line(env_);
    co_return drop();
  }
  if (!st_.ping_sent) st_.ping_sent = now;
  auto ping_sent = co_await bounded_send(*st_.ws, WsOp::ping, "", *env_.clock);
  if (!ping_sent) {
    closed_line(env_);
    co_return drop();
  }
  co_return std::nullopt;
}

Task<Step> Loop::on_frame(qm::Result<WsFrame> f) {
  if (!f) {
    closed_line(env_);
    co_return drop();
  }
  st_.last_received = env_.clock->now();
  switch (f->op) {
    case WsOp::text:
      co_return co_await dispatch_site_text(st_, std::move(f->payload));
    case WsOp::ping:
    {
      auto pong_sent = co_await bounded_send(*st_.ws, WsOp::pong, std::move(f->payload), *env_.clock);
      if (!pong_sent) {
        closed_line(env_);
        co_return drop();
      }
      co_return std::nullopt;
    }
    case WsOp::close: {
      env_.err_line("Quillmere: the website closed the connection (code " + std::to_string(f->close_code) +
                    "). Connecting again.");
      std::size_t n = end_link_sessions(st_);
      if (n > 0)
        env_.err_line("Quillmere: " + std::to_string(n) +
                      " session(s) ended with the website's close (only a dropped link keeps sessions).");
      // The closing handshake's answer; the link ends whether or not it goes out.
      auto answered = co_await bounded_send(*st_.ws, WsOp::close, close_payload(f->close_code), *env_.clock);
      (void)answered;
      co_return drop();
    }
    default:
      co_return std::nullopt;
  }
}

Task<LinkOutcome> Loop::finish(LinkEnd end) {
  on_link_end(st_);
  st_.ws->close();
  st_.nudge.close();
  st_.site_texts.close();
  st_.port_ready.close();
  st_.events.close();
  st_.ended.close();
  reset_go_.close();
  hold_sessions(st_.sessions, st_.offered, st_.end_all_epoch, st_.app, st_.nb, st_.pool);
  if (end.drop) co_return qm::ok();
  co_return std::unexpected(std::move(end.error));
}

Task<LinkOutcome> link_on_strand(std::unique_ptr<WsConn> ws, std::shared_ptr<AppState> app, Saved settings,
                                 NeighboursPtr nb, asio::any_io_executor pool) {
  auto ex = co_await asio::this_coro::executor;
  LinkState st(ex, std::move(nb));
  st.app = std::move(app);
  st.settings = std::move(settings);
  st.ws = ws.get();
  st.pool = pool;
  qm::Chan<qm::Result<WsFrame>> frames(ex, 1);
  qm::Chan<bool> reset_go(ex, 1), reset(ex);
  Loop loop(st, frames, reset_go, reset);
  auto resets = st.app->link_reset.listen();
  auto r = co_await (read_frames(*ws, frames) || forward_reset(std::move(resets), reset_go, reset) || loop.run());
  if (r.index() == 2) co_return std::move(std::get<2>(r));
  co_return qm::ok();  // the other two never end first
}

}  // namespace

std::string token_hash(std::string_view token) { return token_hash_of(token); }

LinkState::LinkState(asio::any_io_executor ex, NeighboursPtr neighbours)
    : nb(std::move(neighbours)), nudge(ex), site_texts(ex), site_sender(site_texts), port_ready(ex), port_sender(port_ready), events(ex),
      prompt_handle(events), ended(ex), pool(ex) {}

Task<Step> LinkState::send(std::string text) {
  auto r = co_await bounded_send(*ws, WsOp::text, std::move(text), *nb->clock);
  if (!r) co_return LinkEnd{false, r.error()};
  co_return std::nullopt;
}

json held_ids_json(const std::vector<std::string>& held) {
  json a = json::array();
  for (auto& id : held) a.push_back(id);
  return a;
}

json build_hello(const Saved& s, const std::string& name, const std::string& windows_name,
                 const std::vector<std::string>& held, const std::optional<json>& privacy, bool live_code) {
  json h = json::object();
  h["type"] = "hello";
  h["held"] = held_ids_json(held);
  h["token"] = s.token;
  h["name"] = name;
  h["windows"] = windows_name;
  h["publicKey"] = s.public_key;
  h["relay"] = s.relay;
  h["build"] = BUILD;
  h["sharing"] = s.sharing;
  h["apiHash"] = token_hash(s.api_token);
  h["e2e"] = 1;
  if (privacy && privacy->is_object())
    for (auto& [k, v] : privacy->items()) h[k] = v;
  if (s.token.empty() && live_code) {
    h["name"] = "";
    h["windows"] = "";
    h["publicKey"] = "";
    h["token"] = "";
  }
  return h;
}

static bool is_viewer_signal_kind(std::string_view kind) {
  return kind == "webrtc_offer" || kind == "webrtc_ice_candidate";
}

namespace {

// Where a website text goes by its "type". Every kind the link does not read
// itself, and a text without a kind, goes on to a viewer's session as that
// viewer's signal.
enum class Route { control, e2e, ping, pong, ready, reject, revoke, engage, release, ignored, signal };

Route route_of(const std::optional<std::string>& kind) {
  if (!kind) return Route::signal;
  const std::string_view k = *kind;
  if (is_control_kind(k)) return Route::control;
  if (k == "e2e") return Route::e2e;
  if (k == "ping") return Route::ping;
  if (k == "pong") return Route::pong;
  if (k == "ready") return Route::ready;
  if (k == "reject") return Route::reject;
  if (k == "revoke") return Route::revoke;
  if (k == "engage") return Route::engage;
  if (k == "release") return Route::release;
  if (k == "apiToken") return Route::ignored;
  return Route::signal;
}

// The most a session reads of one signal; no offer comes near it. A larger
// one is refused before it is read: as a value it would hold the link for
// seconds, only to be dropped by the session.
constexpr std::size_t MAX_VIEWER_SIGNAL = std::size_t(1) << 20;

// The viewer id as the line shows it: a long one is cut where a letter ends.
constexpr std::size_t SHOWN_VIEWER = 64;

void refuse_signal(LinkState& st, std::string_view viewer, std::size_t size) {
  std::string shown(qm::utf8_prefix(viewer, SHOWN_VIEWER));
  if (shown.size() < viewer.size()) shown += "...";
  st.nb->err_line("Quillmere: viewer " + shown + " sent a signal of " + std::to_string(size) +
                  " bytes, more than the 1048576 a signal may have; it was dropped.");
}

}  // namespace

Task<Step> dispatch_site_text(LinkState& st, std::string raw) {
  if (raw.size() > MAX_VIEWER_SIGNAL) {
    // The parse would go by the top-level "type" and "viewer" alone, and
    // they are found without reading the rest: any form of text the parse
    // would hand on as a signal (no object at all, no kind, a kind the link
    // does not read) is refused here.
    auto top = json_text::top_level_texts(raw, {"type", "viewer"});
    if (route_of(top[0]) == Route::signal) {
      refuse_signal(st, top[1].value_or("default"), raw.size());
      co_return std::nullopt;
    }
  }
  // A text nested too deep is read as one that is not JSON: as a value it
  // would be copied and freed one stack frame per level.
  json msg = json_text::parse_outside(raw);
  if (msg.is_discarded()) {
    // A viewer's signalling text may carry an unknown member of any depth,
    // which its session skips; the link only needs its shallow members to
    // route it. Every other kind stays refused.
    json routed = json_text::parse_outside_pruned(raw);
    if (auto t = routed.is_object() ? routed.find("type") : routed.end();
        t != routed.end() && t->is_string() && is_viewer_signal_kind(t->get_ref<const std::string&>()))
      msg = std::move(routed);
  }
  if (msg.is_discarded() || !msg.is_object()) msg = json::object();
  std::string viewer = "default";
  if (auto it = msg.find("viewer"); it != msg.end() && it->is_string()) viewer = it->get<std::string>();
  std::optional<std::string> kind;
  if (auto t = msg.find("type"); t != msg.end() && t->is_string()) kind = t->get<std::string>();
  switch (route_of(kind)) {
    case Route::control: co_return co_await on_control_call(st, std::move(msg));
    case Route::e2e: co_return co_await on_e2e(st, std::move(msg));
    case Route::ping: co_return co_await st.send(R"({"type":"pong"})");
    case Route::pong:
      st.pong_seen = true;
      st.ping_sent.reset();
      co_return std::nullopt;
    case Route::ready: co_return co_await on_ready(st, msg);
    case Route::reject: co_return co_await on_reject(st, msg);
    case Route::revoke: co_return co_await on_revoke(st, msg);
    case Route::engage: co_return co_await on_engage(st, viewer, msg);
    case Route::release: co_return co_await on_release(st, viewer);
    case Route::ignored: co_return std::nullopt;
    case Route::signal: break;
  }
  // A large text whose top level named a kind of the link's own but that
  // the parse could not read as one goes on as a signal all the same.
  if (raw.size() > MAX_VIEWER_SIGNAL) {
    refuse_signal(st, viewer, raw.size());
    co_return std::nullopt;
  }
  co_return co_await on_other(st, viewer, msg, raw);
}

Task<LinkOutcome> run_link(std::unique_ptr<WsConn> ws, std::shared_ptr<AppState> app, Saved settings,
                           NeighboursPtr nb) {
  // The link's own strand: its reader and its loop share the connection.
  // Sessions and calls run on another, so they never hold up the link.
  auto ex = co_await asio::this_coro::executor;
  auto pool = qm::own_strand(ex);
  co_return co_await qm::run_on(qm::own_strand(ex),
                                link_on_strand(std::move(ws), std::move(app), std::move(settings), std::move(nb), pool));
}

}  // namespace public_mode
