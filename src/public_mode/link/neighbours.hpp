#pragma once
// What the website link takes from around it, one narrow interface per
// neighbour, handed in when the link is built. Start-up builds the real set;
// tests build their own recorders on top of the host's set
// (host_neighbours).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "src/session_link/session_entry.hpp"

namespace public_mode {

struct LinkEvent;

// Standard error and standard output, a line at a time.
class OutputLines {
 public:
  virtual ~OutputLines() = default;
  virtual void err(std::string_view line) = 0;
  virtual void out(std::string_view line) = 0;
};

// The being-controlled banner, and the hide deadline and watchdog that a
// control call sets and starts before it shows the banner.
class Banner {
 public:
  virtual ~Banner() = default;
  virtual void show() = 0;
  virtual void release() = 0;
  virtual void hide_now() = 0;
  virtual void set_count(std::uint64_t n) = 0;
  virtual void add_one() = 0;
  virtual void set_hide_deadline(std::int64_t wall_ms) = 0;
  virtual void start_watchdog() = 0;
};

// The router's port mapping for the media port. It owns the mapping it holds.
class RouterPort {
 public:
  virtual ~RouterPort() = default;
  // Asks the router for the media port for a viewer; when done (mapped or
  // not) the viewer id goes back on `done`.
  virtual void open(std::string viewer, Sender<std::string> done) = 0;
  // Closes a held mapping (its deadline inside) and waits.
  virtual qm::Task<void> close() = 0;
  // The held mapping's external address, if one is held.
  virtual std::optional<std::string> external_address() = 0;
};

// Privacy mode's access codes.
class PrivacyCodes {
 public:
  virtual ~PrivacyCodes() = default;
  virtual bool any_live_code() = 0;
  // The hello's fields for the computer id, when a code is live.
  virtual std::optional<nlohmann::json> hello_fields(const std::string& computer_id) = 0;
  // The opened form of a viewer's text (unchanged for viewers who are not
  // privacy-mode viewers); nothing when it cannot be opened.
  virtual std::optional<std::string> open_signal(const std::string& viewer, const std::string& raw) = 0;
};

// Forwards a session's own texts to the website, "viewer" added.
class SignalTask {
 public:
  virtual ~SignalTask() = default;
  virtual qm::Task<void> run(std::string viewer, qm::Chan<std::string> from_session, Sender<std::string> to_site) = 0;
};

// The connection prompt, as the link ends or the website revokes.
class PromptHooks {
 public:
  virtual ~PromptHooks() = default;
  // Settles a prompt still open for an ending link.
  virtual void settle_for_link(const Sender<LinkEvent>& link) = 0;
  // Empties the recent allowances.
  virtual void clear_recent_allowances() = 0;
};

// The user-input watch.
class InputWatch {
 public:
  virtual ~InputWatch() = default;
  // A session started; the claim lives with the session's entry.
  virtual std::shared_ptr<void> session_started() = 0;
  // Ends the hook thread before the process exits.
  virtual void stop_hook_thread() = 0;
};

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(std::string_view url) = 0;
};

class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  [[noreturn]] virtual void exit(int code) = 0;
};

struct Neighbours {
  qm::Clock* clock = &qm::real_clock();
  std::shared_ptr<OutputLines> lines;
  std::shared_ptr<Banner> banner;
  std::shared_ptr<RouterPort> router_port;
  std::shared_ptr<PrivacyCodes> privacy;
  std::shared_ptr<SignalTask> signals;
  std::shared_ptr<SessionStarter> sessions;
  std::shared_ptr<PromptHooks> prompt;
  std::shared_ptr<InputWatch> input;
  std::shared_ptr<BrowserOpener> browser;
  std::shared_ptr<ProcessExit> exit;

  void err_line(std::string_view l) const { lines->err(l); }
  void out_line(std::string_view l) const { lines->out(l); }
};
using NeighboursPtr = std::shared_ptr<const Neighbours>;

// The host's neighbours: the real output streams, privacy mode's codes and
// signalling, the connection prompt, the banner window, the user-input
// watch, the real process exit and the page opener; no session starter and a
// router port that maps nothing (start-up hands in the viewer session and
// the UPnP port).
Neighbours host_neighbours();

// Hands privacy mode what it takes from the link (its clock) and the
// settings store.
void attach_guest(const qm::Clock* clock);

}  // namespace public_mode
