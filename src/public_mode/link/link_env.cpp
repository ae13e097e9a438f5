#include "src/public_mode/link/link_env.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/public_mode/store/files.hpp"

namespace public_mode {

LinkEnv::LinkEnv() {
  attach_guest();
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
  any_live_code = [] { return guest::any_live_code(); };
  hello_fields = [](const std::string& id) { return guest::hello_fields(id); };
  open_signal = [](const std::string& viewer, const std::string& raw) { return guest::open_signal(viewer, raw); };
  // The privacy-mode key is looked up as the session starts.
  signal_task = [](std::string viewer, qm::Chan<std::string> from, Sender<std::string> to) {
    auto key = guest::viewer_key(viewer);
    return guest::signal_task(std::move(viewer), key, std::move(from), std::move(to));
  };
  settle_prompt_of_link = [](const Sender<LinkEvent>& link) { settle_prompt_for(std::nullopt, link); };
  clear_recent_allowances = [] { forget_allowed(); };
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

void attach_guest() {
  guest::Host h;
  h.wall_ms = [] { return link_env().clock->wall_ms(); };
  h.wake_link = [] { nudge_link(); };
  h.site_texts = [] { return site_text_sender(); };
  h.settings_folder = [] { return settings_path().parent_path(); };
  h.seal = [](std::span<const std::uint8_t> b) { return seal(b); };
  h.unseal = [](std::span<const std::uint8_t> b) { return unseal(b); };
  h.restrict_to_user = [](const path& p) { restrict_to_user(p); };
  h.replace_file = [](const path& from, const path& to) { return replace_file(from, to); };
  guest::attach(std::move(h));
}

}  // namespace public_mode
