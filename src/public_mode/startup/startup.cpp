#include "src/public_mode/startup/startup.hpp"
#include "src/session/health.hpp"
#include "src/session/session.hpp"
#include "src/session/teardown.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/auth/new_token.hpp"
#include "src/ui/banner/banner.hpp"
#include "base/detached_thread.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/services.hpp"
#include "src/door/agents.hpp"
#include "src/door/door.hpp"
#include "src/encode/encode.hpp"
#include "src/guest/guest.hpp"
#include "src/guest/privacy.hpp"
#include "src/input/input_lock.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/startup/core.hpp"
#include "platform/desktop.hpp"
#include "src/public_mode/admin/admin.hpp"
#include "src/elevation/updater/updater.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/page/page.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/router/router_port.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/public_mode/link/signin.hpp"
#include "base/strand.hpp"
#include "src/capture/screens.hpp"
#include "src/ui/tray/tray.hpp"
#include "src/upnp/upnp.hpp"
#include "src/session/registry.hpp"
#include "src/agent/vellact.hpp"
#include "src/session/status.hpp"

namespace public_mode {


namespace {

namespace asio = qm::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Ctrl-C and a request to end are heard from the routine's first step on.
// Until the link loop runs its own Ctrl-C task (after the sign-in check),
// either one ends the routine well; afterwards only the request to end does.
struct StopSignals {
  asio::signal_set interrupt;
  asio::signal_set term;
  explicit StopSignals(asio::any_io_executor ex) : interrupt(ex, SIGINT), term(ex, SIGTERM) {}
};

// How long each local service is given to end when the program stops.
constexpr std::chrono::milliseconds SERVICE_END_LIMIT{1000};
// How long the viewer sessions are given to end when the program stops: the
// 5 s a released session gets, then its peer's 3 s close, and a margin.
constexpr std::chrono::milliseconds SESSION_END_LIMIT{9000};

// Every viewer session ends before the runtime goes: one left running would
// be abandoned in the middle of its work, its threads, peer connection and
// blocking jobs still using what the end frees. The link's own sessions were
// let go as the link ended; those held for a reconnect are let go here.
qm::Task<void> end_viewer_sessions(std::shared_ptr<AppState> state, NeighboursPtr nb) {
  lower_live_sessions(*state, end_all_sessions(*nb->banner));
  auto& clock = *nb->clock;
  const auto deadline = clock.now() + SESSION_END_LIMIT;
  while (peer::session_work_count() > 0 && clock.now() < deadline)
    co_await clock.sleep_for(std::chrono::milliseconds(10));
  if (auto n = peer::session_work_count(); n > 0)
    nb->err_line("Quillmere: " + std::to_string(n) + " piece(s) of viewer-session work did not end in time.");
}

qm::Task<qm::Result<void>> hand_over(std::shared_ptr<AppState> state, NeighboursPtr nb,
                                     std::shared_ptr<StopSignals> stop) {
  auto first = co_await (stop->interrupt.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         stop->term.async_wait(asio::as_tuple(asio::use_awaitable)) || sign_in_check(state, nb));
  if (first.index() != 2) co_return qm::ok();
  auto signed_in = std::get<2>(std::move(first));
  if (!signed_in) co_return std::unexpected(signed_in.error());
  LinkLoopOptions options;
  options.nb = nb;
  auto second = co_await (stop->term.async_wait(asio::as_tuple(asio::use_awaitable)) || run_link_loop(state, options));
  if (second.index() == 0) co_return qm::ok();
  co_return std::get<1>(std::move(second));
}

// The door as the settings now say: on or off, with the token they hold.
qm::Task<void> restart_door(std::shared_ptr<AppState> state) {
  bool programs_on = false;
  std::string door_token;
  {
    auto g = lock_saved(*state);
    programs_on = g->agent;
    door_token = g->agent_token;
  }
  co_await door::start(programs_on, std::move(door_token));
}

// The registry's cursors come in join order with each agent's by id, so an
// agent's cursors are next to each other.
peer::AgentsView door_agents() {
  auto now = door::read_agent_cursors();
  peer::AgentsView view;
  view.generation = now.generation;
  for (auto& c : now.cursors) {
    if (view.agents.empty() || view.agents.back().id != c.agent) view.agents.push_back({c.agent, c.colour, {}});
    view.agents.back().cursors.push_back({std::move(c.id), std::move(c.label), c.x, c.y});
  }
  return view;
}

}  // namespace

void join_door_to_viewers() {
  auto n = peer::status_neighbours();
  n.agents = door_agents;
  peer::set_status_neighbours(std::move(n));
}

admin_start::AdminLimits elevated_limits() {
  auto user = admin_start::current_user();
  if (!user) return admin_start::STRICT_LIMITS;
  if (!admin_start::program_write_warning(admin_start::program_path()).is_clean()) return admin_start::STRICT_LIMITS;
  return admin_start::read_approval(*user).value_or(admin_start::STRICT_LIMITS);
}

ClampResult admin_clamp(Saved s, admin_start::AdminLimits limits) {
  auto r = admin_start::limit_to_approval({s.agent, s.website_api, s.allow_plain, s.ask_view}, limits);
  s.agent = r.settings.agent;
  s.website_api = r.settings.website_api;
  s.allow_plain = r.settings.allow_plain;
  s.ask_view = r.settings.ask_view;
  ClampResult out{std::move(s), {}};
  if (!r.labels.empty())
    out.notice =
        "This copy runs as administrator and left these off because no administrator approved them: " +
        join(r.labels, "; ") +
        ". To use them, quit Quillmere from the tray, start it again from its file without administrator rights, "
        "change the setting and Save; Windows asks once to approve it for administrator starts.";
  return out;
}

std::vector<ReportLine> startup_report(const Saved& s, const std::vector<std::string>& monitors, unsigned dpi) {
  std::vector<ReportLine> r;
  r.push_back({false, "Quillmere build 93"});
  r.push_back({true, "Quillmere: capturing " + (monitors.empty() ? std::string("none listed") : join(monitors, ", ")) +
                         "; DPI " + std::to_string(dpi) +
                         " (96 is 100%). The encoder shares the capture device so textures need no copy."});
  r.push_back({false, "Computer: " + s.name});
  r.push_back({false, "Website: " + s.site});
  r.push_back({false, s.updates ? "Update checks are on. Turn them off at " + page_url()
                                : std::string("Update checks are off.")});
  r.push_back({false, s.relay ? "A relay is allowed when a direct connection fails."
                              : "Direct only is on. The relay is never used; only a direct connection will be tried."});
  r.push_back({false, s.upnp ? "A router port will be opened while someone is connected."
                             : "A router port will not be opened."});
  return r;
}

qm::Task<qm::Result<void>> run() {
  // 1-3: start time, leftover update, input watch.
  STARTED_MS = qm::real_clock().wall_ms();
  auto ex = co_await asio::this_coro::executor;
  // What the link takes from around it.
  Neighbours neighbours = host_neighbours();
  neighbours.sessions = peer::session_starter();
  peer::connect_encoder_reports();
  auto router_port = std::make_shared<UpnpRouterPort>(qm::own_strand(ex));
  neighbours.router_port = router_port;
  NeighboursPtr nb = std::make_shared<const Neighbours>(std::move(neighbours));
  attach_guest(nb->clock);
  auto stop = std::make_shared<StopSignals>(ex);
  auto services = std::make_shared<qm::ServiceSet>();
  // The page port is this copy's claim to be the only one: a second copy
  // learns that it is not before it touches any file or the router the
  // running one owns. Its page is served from step 18 on.
  auto listener = bind_page_listener(ex, PAGE_PORT);
  if (!listener) {
    std::string text = listener.error().text;
    qm::err_line("Quillmere could not open its local page (" + text + "). Another copy may already be running.");
    co_return qm::fail(text);
  }
  updater::remove_leftover_update();
  input_lock::start_watch();

  // 4-6: settings, and the administrator clamp of an elevated copy.
  Saved saved = load_settings();
  const bool elevated = platform::ELEVATED;
  if (elevated) {
    ClampResult c = admin_clamp(std::move(saved), elevated_limits());
    saved = std::move(c.settings);
    if (!c.notice.empty()) {
      qm::out_line(c.notice);
      ADMIN_NOTICE.set(c.notice);
    }
  }

  // 7-10: shared state, console handler, router clean-up, renewal.
  auto state = std::make_shared<AppState>(ex, auth::new_token(), std::move(saved));
  platform::desktop::install_console_ctrl_handler(console_ctrl_handler);
  // A program without a console hears of log-off and shut-down only through
  // its windows: the tray's removes the mapping as the console's handler does.
  tray::on_session_end([] { (void)console_ctrl_handler(6); });  // as the shut-down event
  // Another program refused the end: the session goes on, and so do its
  // viewers, who need the mapping back.
  tray::on_session_resumed([port = std::weak_ptr<UpnpRouterPort>(router_port)] {
    if (auto p = port.lock()) p->put_back_after_cancelled_end();
  });
  co_await qm::run_blocking([] {
    try {
      upnp::cleanup_job();
    } catch (...) {
    }
  });
  services->start("the router port renewal", qm::own_strand(ex), router_port->renew_task(state));

  // 11: keep-on-top, reported name, console report, software video.
  {
    auto g = lock_saved(*state);
    banner::set_keep_on_top(g->keep_on_top);
    // The banner lists the viewer sessions and is repainted when they change.
    banner::set_viewer_source([] {
      std::vector<banner::ViewerLine> lines;
      for (auto& e : peer::banner_viewers()) lines.push_back({e.code, e.kind});
      return lines;
    });
    peer::set_banner_repaint([] { banner::repaint(); });
    if (refresh_reported_name(*g)) (void)save_settings(*g);
    std::vector<std::string> monitors;
    for (const auto& m : screens::list())
      monitors.push_back(m.label + " " + std::to_string(m.width) + "x" + std::to_string(m.height));
    for (const auto& line : startup_report(*g, monitors, platform::desktop::dpi_for_system())) {
      if (line.error_stream)
        qm::err_line(line.text);
      else
        qm::out_line(line.text);
    }
    if (elevated)
      qm::err_line(
          "Quillmere: this copy runs as administrator, so it reads the settings but never writes them; changes "
          "last until it closes.");
    encode::set_software_video(g->software_video);
  }

  // 12: the start-as-administrator status thread.
  {
    bool admin_start_on = false;
    std::vector<std::string> moved;
    {
      auto g = lock_saved(*state);
      admin_start_on = g->admin_start;
      moved = g->admin_moved;
    }
    auto started = qm::start_detached([admin_start_on, moved = std::move(moved), state]() mutable {
      admin_start_status(admin_start_on, std::move(moved), state);
    });
    if (!started)
      co_return qm::fail("the start-as-administrator status thread could not start: " + started.error().text);
  }

  // 13: access codes, in a copy that is not elevated.
  if (!elevated) guest::load_store();

  // Snapshots and pointer replies report how the viewers are connected.
  vellact::install_link_kind([] { return peer::link_kind().load(); });

  // 14: the program door.
  join_door_to_viewers();
  co_await restart_door(state);

  // 15: tray and its command task.
  qm::Chan<tray::TrayCommand> commands(ex);
  {
    auto g = lock_saved(*state);
    tray::show_sharing(g->sharing);
    auto started = qm::start_detached([commands] {
      platform::desktop::name_this_thread(u"quillmere-tray");
      tray::thread_main(commands);
    });
    if (!started) commands.close();
  }
  PageEnv page_env;
  page_env.state = state;
  page_env.nb = nb;
  page_env.open_router_port = [router_port]() { return router_port->open_port(); };
  page_env.door_port = [] { return door::running_port(); };
  page_env.restart_door = [state]() { return restart_door(state); };
  services->start("the tray's commands", qm::own_strand(ex), command_task(commands, page_env));

  // 16-18: page router and server, on the listener bound first of all.
  PageRouter router = page_router(page_env);
  services->start("the local page", qm::own_strand(ex), page_server_task(std::move(*listener), std::move(router)));

  // 19: the updater.
  services->start("the updater", qm::own_strand(ex), update_task(state));

  // 20: the first opening of the page.
  bool open = false;
  {
    auto g = lock_saved(*state);
    if (!g->opened_page) {
      g->opened_page = true;
      (void)save_settings(*g);
      open = true;
    } else {
      open = g->token.empty();
    }
  }
  if (open) open_in_browser(page_url());

  // 21: hand-over to the website link; when it ends, the local services end
  // in the reverse order of their start.
  auto ended = co_await hand_over(state, nb, stop);
  co_await end_viewer_sessions(state, nb);
  co_await services->stop(SERVICE_END_LIMIT);
  // After the page and the tray, which can start it again.
  co_await door::end();
  co_return ended;
}

}  // namespace public_mode
