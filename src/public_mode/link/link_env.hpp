#pragma once
// What the website link takes from around it: the clock, the two output
// streams, and the neighbouring services it calls (banner, router port,
// privacy codes, input watch, browser, process exit, the session itself).
// One process-wide record; tests swap parts of it for recorders and a
// ManualClock. Services that are not built yet have stand-ins here that do
// nothing and answer "no".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "src/public_mode/link/session.hpp"

namespace public_mode {

struct AppState;
struct LinkEvent;

struct LinkEnv {
  qm::Clock* clock = &qm::real_clock();
  std::function<void(std::string_view)> err_line;  // standard error
  std::function<void(std::string_view)> out_line;  // standard output

  // The session task started for each admitted viewer.
  std::function<qm::Task<void>(ViewerSessionArgs)> session;

  // Being-controlled banner.
  std::function<void()> banner_show;
  std::function<void()> banner_release;
  std::function<void()> banner_hide_now;
  std::function<void(std::uint64_t)> banner_set_count;
  std::function<void()> banner_add_one;

  // Router port mapping: close it (deadline inside) and wait.
  std::function<qm::Task<void>(std::shared_ptr<AppState>)> close_router_port;
  // Asks the router for the media port for a viewer; when done (mapped or
  // not) the viewer id goes back on the sender.
  std::function<void(std::string, std::shared_ptr<AppState>, Sender<std::string>)> open_router_port;
  // Privacy mode: whether an access code is live, and the hello's fields for
  // it (given the computer id when the computer has a website token).
  std::function<bool()> any_live_code;
  std::function<std::optional<nlohmann::json>(const std::string&)> hello_fields;
  // Privacy mode: the opened form of a viewer's text (unchanged for viewers
  // who are not privacy-mode viewers); nothing when it cannot be opened.
  std::function<std::optional<std::string>(const std::string& viewer, const std::string& raw)> open_signal;
  // Forwards a session's own texts to the website, "viewer" added.
  std::function<qm::Task<void>(std::string viewer, qm::Chan<std::string> from_session, Sender<std::string> to_site)>
      signal_task;
  // Connection prompt: settles a prompt still open for an ending link.
  std::function<void(const Sender<LinkEvent>&)> settle_prompt_of_link;
  // Recent allowances of the connection prompt: emptied on a "revoke".
  std::function<void()> clear_recent_allowances;
  // User-input watch: a session started (the result lives with the entry) and
  // the hook thread's end before the process exits.
  std::function<std::shared_ptr<void>()> watch_session_started;
  std::function<void()> stop_hook_thread;
  std::function<void(std::string_view)> open_in_browser;
  std::function<void(int)> exit_process;

  // Told the length of every wait between two connection cycles.
  std::function<void(std::chrono::steady_clock::duration)> waiting;

  // Deadline of one connection attempt: TCP connect, TLS and upgrade.
  std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(30);

  LinkEnv();
};

LinkEnv& link_env();

// Hands privacy mode what it takes from the link and the settings store;
// the link's environment does so when it is first built.
void attach_guest();

}  // namespace public_mode
