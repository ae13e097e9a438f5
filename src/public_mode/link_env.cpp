#include "src/public_mode/link_env.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/base/log.hpp"
#include "src/json_text/json_text.hpp"
#include "src/public_mode/app_state.hpp"
#include "src/public_mode/link.hpp"
#include "src/public_mode/link_slot.hpp"

namespace public_mode {

namespace {

// Forwards a session's texts to the website with the viewer's id added. When
// the link it was given has ended, the running link's sender is taken, so the
// texts of a held session reach the next link.
qm::Task<void> forward_signals(std::string viewer, qm::Chan<std::string> from, Sender<std::string> to) {
  while (auto text = co_await from.recv()) {
    auto m = nlohmann::json::parse(*text, nullptr, false);
    if (!m.is_object()) continue;
    m["viewer"] = viewer;
    if (!to.is_open()) to = site_text_sender();
    to.send(json_text::compact(m));
  }
}

}  // namespace

LinkEnv::LinkEnv() {
  err_line = [](std::string_view t) { qm::err_line(t); };
  out_line = [](std::string_view t) { qm::out_line(t); };
  session = [](ViewerSessionArgs a) { return session_task(std::move(a)); };
  banner_show = [] {};
  banner_release = [] {};
  banner_hide_now = [] {};
  banner_set_count = [](std::uint64_t) {};
  banner_add_one = [] {};
  close_router_port = [](std::shared_ptr<AppState> app) -> qm::Task<void> {
    // No mapping is ever made yet; forgetting a held one is all there is to do.
    auto g = lock_map(*app);
    g->reset();
    co_return;
  };
  open_router_port = [](std::string viewer, std::shared_ptr<AppState>, Sender<std::string> done) {
    done.send(std::move(viewer));
  };
  any_live_code = [] { return false; };
  hello_fields = [](const std::string&) { return std::optional<nlohmann::json>(); };
  open_signal = [](const std::string&, const std::string& raw) { return std::optional<std::string>(raw); };
  signal_task = [](std::string viewer, qm::Chan<std::string> from, Sender<std::string> to) {
    return forward_signals(std::move(viewer), std::move(from), std::move(to));
  };
  settle_prompt_of_link = [](const Sender<LinkEvent>&) {};
  clear_recent_allowances = [] {};
  watch_session_started = [] { return std::shared_ptr<void>(); };
  stop_hook_thread = [] {};
  open_in_browser = [](std::string_view) {};
  waiting = [](std::chrono::steady_clock::duration) {};
  exit_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
}

LinkEnv& link_env() {
  static LinkEnv env;
  return env;
}

}  // namespace public_mode
