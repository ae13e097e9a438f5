// Viewers on the link: admission (the access-code check, sharing, the
// connection prompt and its recent allowances), the session start, the relay
// of the website's texts to sessions, release and the privacy-mode cut-offs.
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_viewers.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/session_link/session_task.hpp"

namespace public_mode {

namespace asio = qm::asio;
using json = nlohmann::json;
using qm::Task;

SessionRelease::~SessionRelease() {
  if (gate) gate->shut();
  try {
    if (task.finished()) return;
    if (!runs_here(task.executor())) {
      task.cancel();
      return;
    }
    auto n = nb;
    asio::co_spawn(task.executor(),
                   teardown_task(*n->clock, std::chrono::seconds(5), task,
                                 [n](std::string_view l) { n->err_line(l); }),
                   asio::detached);
  } catch (...) {
    task.cancel();
  }
}

namespace {

std::string release_text(const std::string& viewer) {
  json m = json::object();
  m["type"] = "release";
  m["viewer"] = viewer;
  return json_text::compact(m);
}

bool known(const LinkState& st, const std::string& viewer) {
  return st.sessions.contains(viewer) || st.awaiting_port.contains(viewer);
}

std::size_t relay_url_count(const std::vector<IceServer>& list) {
  std::size_t n = 0;
  for (auto& s : list) n += s.urls.size();
  return n;
}

// Carries a session's texts, as its signal task made them, to the link that
// holds the session, each with the session's gate. When that link has ended
// (the session was held over a drop), the running link takes them. Only the
// texts that name the viewer are held to the gate: a notice without one (a
// single-use code now spent) is the computer's own and goes out all the same.
Task<void> carry_signals(qm::Chan<std::string> from, std::shared_ptr<const SignalGate> gate, Sender<SessionText> to) {
  for (;;) {
    auto text = co_await from.recv();
    if (!text) break;
    const bool for_viewer = json_text::top_level_texts(*text, {"viewer"})[0].has_value();
    if (for_viewer && !gate->open()) continue;  // taken and dropped until the session ends
    if (!to.is_open()) to = session_text_sender();
    to.send(SessionText{std::move(*text), for_viewer ? gate : nullptr});
  }
}

Task<Step> start_session(LinkState& st, const std::string& viewer) {
  auto& env = *st.nb;
  st.app->live_sessions.fetch_add(1);
  env.banner->add_one();
  env.banner->show();

  auto mapping = env.router_port->external_address();
  std::vector<IceServer> relays;
  if (st.settings.relay) {
    {
      std::lock_guard lk(st.relays->mu);
      relays = st.relays->servers;
    }
    std::size_t n = relay_url_count(relays);
    env.err_line(n == 0 ? std::string("Quillmere: opening a session with no relay address.")
                        : "Quillmere: opening a session with " + std::to_string(n) + " relay address(es).");
  }

  qm::Chan<std::string> control(st.pool);
  qm::Chan<std::string> outgoing(st.pool);
  qm::Chan<std::string> forwarded(st.pool);
  auto gate = std::make_shared<SignalGate>();
  auto state = std::make_shared<SessionTaskState>();
  ViewerSessionArgs args(st.pool);
  args.viewer_id = viewer;
  args.computer_name = st.settings.name;
  args.relay_allowed = st.settings.relay;
  args.relay_servers = std::move(relays);
  args.stun_urls = {BUILT_IN_STUN_URL};
  args.router_address = mapping;
  args.media_port = mapping ? 18741 : 18731;
  args.router_mode = mapping ? 1 : 2;
  args.signals_in = control;
  args.signals_out = Sender<std::string>(outgoing);
  args.ending = [state] { state->finish(); };

  // Each session, with its signal task, runs on a strand of its own: a
  // session whose worker is held up (a call into the system that does not
  // come back) holds up no other session.
  auto own = qm::own_strand(st.pool);
  asio::co_spawn(own, env.signals->run(viewer, outgoing, Sender<std::string>(forwarded)), asio::detached);
  asio::co_spawn(own, carry_signals(forwarded, gate, st.session_sender), asio::detached);
  auto task = SessionTask::spawn(
      own,
      [](std::shared_ptr<SessionStarter> run, ViewerSessionArgs a, std::shared_ptr<SessionTaskState> s) -> Task<void> {
        co_await run->run(std::move(a));
        s->finish();
      }(env.sessions, std::move(args), state));
  state->tell_end_to(viewer, st.ended);

  SessionEntry e;
  e.release = std::make_shared<SessionRelease>(task, st.nb, gate);
  e.control = Sender<std::string>(control);
  e.task = state;
  e.keep = env.input->session_started();
  st.sessions.insert_or_assign(viewer, std::move(e));

  json armed = json::object();
  armed["type"] = "armed";
  armed["viewer"] = viewer;
  co_return co_await st.send(json_text::compact(armed));
}

const json* field(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

// Lets a viewer in: it starts in the start step. A privacy-mode viewer's
// single-use code is spent here, once, so two viewers with one code cannot
// both get in; the spent mark is on disk before the viewer gets any further.
Task<Step> admit(LinkState& st, const std::string& viewer) {
  if (st.privacy_viewers.erase(viewer)) {
    auto claim = guest::claim_code(viewer);
    if (claim.kind == guest::Claim::taken) co_return co_await st.send(release_text(viewer));
    if (claim.kind == guest::Claim::spent_now) {
      bool written = co_await qm::run_blocking([] { return guest::write_store(); });
      if (!written) {
        // The code stays spent in memory; without the mark on disk a restart
        // would let it in again, so this viewer does not get in either.
        st.nb->err_line(
            "Quillmere: a single-use access code could not be marked as used in its file; the viewer was refused.");
        co_return co_await st.send(release_text(viewer));
      }
      Step end = co_await st.send(guest::spent_notice(claim.hash));
      if (end) co_return end;
    }
  }
  st.pending_engage = viewer;
  co_return std::nullopt;
}

Task<void> end_one_session(LinkState& st, const std::string& viewer) {
  auto it = st.sessions.find(viewer);
  if (it == st.sessions.end()) co_return;
  st.sessions.erase(it);
  auto& env = *st.nb;
  env.banner->release();
  if (lower_live_sessions(*st.app, 1) == 0) co_await env.router_port->close();
}

}  // namespace

std::size_t end_link_sessions(LinkState& st) {
  std::size_t n = st.sessions.size();
  st.sessions.clear();
  st.offered.clear();
  st.awaiting_port.clear();
  return n;
}

Task<Step> on_engage(LinkState& st, const std::string& viewer, const json& msg) {
  auto& env = *st.nb;
  // A session that has begun to end by itself no longer holds its viewer:
  // it goes now, as its own end would make it go, and the engage is
  // answered at once rather than ignored until that teardown is over.
  if (auto it = st.sessions.find(viewer); it != st.sessions.end() && it->second.task && it->second.task->done) {
    st.offered.erase(viewer);
    co_await end_one_session(st, viewer);
  }
  if (known(st, viewer)) co_return std::nullopt;
  const json* g = field(msg, "guest");
  const bool privacy = g && g->is_boolean() && g->get<bool>();
  if (privacy) {
    const json* h = field(msg, "hash");
    if (!guest::check_viewer(viewer, h && h->is_string() ? h->get_ref<const std::string&>() : std::string()))
      co_return co_await st.send(release_text(viewer));
    env.err_line("Quillmere: a Privacy mode viewer asked to connect.");
    st.privacy_viewers.insert(viewer);
  } else {
    st.privacy_viewers.erase(viewer);
  }
  auto [sharing, ask] = with_saved(*st.app, [](Saved& s) { return std::pair{s.sharing, s.ask_view}; });
  if (!sharing) {
    st.privacy_viewers.erase(viewer);
    co_return co_await st.send(release_text(viewer));
  }
  if (!ask) co_return co_await admit(st, viewer);

  const std::string key = read_retry_key(field(msg, "retryKey"));
  bool allowed = false;
  {
    auto& table = allowed_retries();
    std::lock_guard lk(table.mu);
    allowed = take_recent_allowance(table, key, env.clock->now(), st.sessions, st.awaiting_port);
  }
  if (allowed) {
    env.err_line("Quillmere: this browser was allowed a moment ago; its retry connects without asking again.");
    co_return co_await admit(st, viewer);
  }
  int match = 0;
  {
    auto& slot = pending_prompt();
    std::lock_guard lk(slot.mu);
    match = attach_prompt(slot, key, viewer, st.prompt_handle);
  }
  if (match == 1) {
    env.err_line("Quillmere: the open connect prompt now answers this browser's retry.");
    co_return std::nullopt;
  }
  if (match == 2) {
    st.privacy_viewers.erase(viewer);
    co_return co_await st.send(release_text(viewer));
  }
  open_prompt(st.pool, st.nb->clock, key, viewer, privacy ? std::string("Privacy mode") : requester_name(field(msg, "from")),
              st.prompt_handle);
  co_return std::nullopt;
}

Task<Step> on_prompt_answer(LinkState& st, LinkEvent ev) {
  bool sharing = with_saved(*st.app, [](Saved& s) { return s.sharing; });
  if (ev.allowed && sharing && !known(st, ev.viewer)) co_return co_await admit(st, ev.viewer);
  st.privacy_viewers.erase(ev.viewer);
  co_return co_await st.send(release_text(ev.viewer));
}

Task<Step> start_pending(LinkState& st) {
  if (auto id = std::exchange(st.pending_engage, std::nullopt)) {
    bool upnp = with_saved(*st.app, [](Saved& s) { return s.upnp; });
    if (upnp && !st.nb->router_port->external_address()) {
      st.awaiting_port.insert(*id);
      st.nb->router_port->open(*id, st.port_sender);
    } else {
      st.start_now = *id;
    }
  }
  if (auto id = std::exchange(st.start_now, std::nullopt)) co_return co_await start_session(st, *id);
  co_return std::nullopt;
}

Task<Step> on_port_done(LinkState& st, std::string viewer) {
  if (st.awaiting_port.erase(viewer)) {
    st.start_now = viewer;
    co_return std::nullopt;
  }
  if (st.sessions.empty() && st.awaiting_port.empty() && st.app->live_sessions.load() == 0)
    co_await st.nb->router_port->close();
  co_return std::nullopt;
}

Task<Step> on_release(LinkState& st, const std::string& viewer) {
  st.awaiting_port.erase(viewer);
  st.offered.erase(viewer);
  st.privacy_viewers.erase(viewer);
  settle_prompt_for(viewer, st.prompt_handle);
  co_await end_one_session(st, viewer);
  co_return std::nullopt;
}

Task<Step> on_other(LinkState& st, const std::string& viewer, const json& msg, const std::string& raw) {
  auto it = st.sessions.find(viewer);
  if (it == st.sessions.end()) co_return std::nullopt;
  auto opened = st.nb->privacy->open_signal(viewer, raw);
  if (!opened) co_return std::nullopt;
  if (auto t = msg.find("type"); t != msg.end() && t->is_string() && t->get<std::string>() == "webrtc_offer")
    st.offered.insert(viewer);
  it->second.control.send(std::move(*opened));
  co_return std::nullopt;
}

Task<Step> on_guest_cutoffs(LinkState& st) {
  auto cut = guest::take_revoked();
  // Every cut-off viewer is gone before anything is sent, so a failed send
  // cannot leave one of them running.
  for (auto& r : cut) {
    st.awaiting_port.erase(r.viewer);
    st.offered.erase(r.viewer);
    st.privacy_viewers.erase(r.viewer);
    settle_prompt_for(r.viewer, st.prompt_handle);
    co_await end_one_session(st, r.viewer);
  }
  for (auto& r : cut) {
    Step end = co_await st.send(release_text(r.viewer));
    if (!end) end = co_await st.send(guest::revoke_notice(r.hash));
    if (end) co_return end;
  }
  co_return std::nullopt;
}

Task<void> on_session_ended(LinkState& st, SessionEnded ev) {
  auto it = st.sessions.find(ev.viewer);
  // A later session of the same viewer id is not the one that ended.
  if (it == st.sessions.end() || !it->second.task || it->second.task->serial != ev.serial) co_return;
  st.offered.erase(ev.viewer);
  co_await end_one_session(st, ev.viewer);
}

void on_link_end(LinkState& st) { st.nb->prompt->settle_for_link(st.prompt_handle); }

}  // namespace public_mode
