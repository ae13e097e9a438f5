// Viewers on the link: admission, the session start, the relay of the
// website's texts to sessions, and release. Admission here is the plain road
// only: sharing on and "Ask before a viewer connects" off. A privacy-mode
// viewer, or a viewer while asking is on, is answered with a release until
// the access-code check and the connection prompt exist.
#include "src/json_text/json_text.hpp"
#include "src/public_mode/link_app.hpp"
#include "src/public_mode/link_env.hpp"
#include "src/public_mode/link_handlers.hpp"

namespace public_mode {

namespace asio = qm::asio;
using json = nlohmann::json;
using qm::Task;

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

Task<Step> start_session(LinkState& st, const std::string& viewer) {
  auto& env = link_env();
  st.app->live_sessions.fetch_add(1);
  env.banner_add_one();
  env.banner_show();

  auto mapping = held_mapping_address(*st.app);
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

  asio::co_spawn(st.pool, env.signal_task(viewer, outgoing, st.site_sender), asio::detached);
  auto state = std::make_shared<SessionTaskState>();
  asio::co_spawn(
      st.pool,
      [](std::function<Task<void>(ViewerSessionArgs)> run, ViewerSessionArgs a,
         std::shared_ptr<SessionTaskState> s) -> Task<void> {
        co_await run(std::move(a));
        s->done = true;
      }(env.session, std::move(args), state),
      asio::detached);

  SessionEntry e;
  e.control = Sender<std::string>(control);
  e.task = state;
  e.keep = env.watch_session_started();
  st.sessions.insert_or_assign(viewer, std::move(e));

  json armed = json::object();
  armed["type"] = "armed";
  armed["viewer"] = viewer;
  co_return co_await st.send(json_text::compact(armed));
}

Task<void> end_one_session(LinkState& st, const std::string& viewer) {
  auto it = st.sessions.find(viewer);
  if (it == st.sessions.end()) co_return;
  st.sessions.erase(it);
  auto& env = link_env();
  env.banner_release();
  if (lower_live_sessions(*st.app, 1) == 0) co_await env.close_router_port(st.app);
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
  if (known(st, viewer)) co_return std::nullopt;
  if (auto g = msg.find("guest"); g != msg.end() && g->is_boolean() && g->get<bool>())
    co_return co_await st.send(release_text(viewer));
  auto [sharing, ask] = with_saved(*st.app, [](Saved& s) { return std::pair{s.sharing, s.ask_view}; });
  if (!sharing || ask) co_return co_await st.send(release_text(viewer));
  st.pending_engage = viewer;
  co_return std::nullopt;
}

Task<Step> on_prompt_answer(LinkState& st, LinkEvent ev) {
  bool sharing = with_saved(*st.app, [](Saved& s) { return s.sharing; });
  if (ev.allowed && sharing && !known(st, ev.viewer)) {
    st.pending_engage = ev.viewer;
    co_return std::nullopt;
  }
  co_return co_await st.send(release_text(ev.viewer));
}

Task<Step> start_pending(LinkState& st) {
  if (auto id = std::exchange(st.pending_engage, std::nullopt)) {
    bool upnp = with_saved(*st.app, [](Saved& s) { return s.upnp; });
    if (upnp && !held_mapping_address(*st.app)) {
      st.awaiting_port.insert(*id);
      link_env().open_router_port(*id, st.app, st.port_sender);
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
    co_await link_env().close_router_port(st.app);
  co_return std::nullopt;
}

Task<Step> on_release(LinkState& st, const std::string& viewer) {
  st.awaiting_port.erase(viewer);
  st.offered.erase(viewer);
  co_await end_one_session(st, viewer);
  co_return std::nullopt;
}

Task<Step> on_other(LinkState& st, const std::string& viewer, const json& msg, const std::string& raw) {
  auto it = st.sessions.find(viewer);
  if (it == st.sessions.end()) co_return std::nullopt;
  auto opened = link_env().open_signal(viewer, raw);
  if (!opened) co_return std::nullopt;
  if (auto t = msg.find("type"); t != msg.end() && t->is_string() && t->get<std::string>() == "webrtc_offer")
    st.offered.insert(viewer);
  it->second.control.send(std::move(*opened));
  co_return std::nullopt;
}

Task<Step> on_guest_cutoffs(LinkState& st) {
  // No access code can be withdrawn before privacy-mode viewers are admitted.
  (void)st;
  co_return std::nullopt;
}

void on_link_end(LinkState& st) { link_env().settle_prompt_of_link(st.prompt_handle); }

}  // namespace public_mode
