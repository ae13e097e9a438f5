#pragma once
// How the website link starts a viewer session, talks to it and ends it.
// The link owns a session through its SessionEntry: dropping the entry closes
// the session's control channel, and the session tears itself down.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/sender.hpp"
#include "ice/server.hpp"

namespace public_mode {

using qm::Sender;

// A relay server the website offered.
using ice::IceServer;

// The built-in public STUN server every session is given.
inline constexpr const char* BUILT_IN_STUN_URL = "stun:stun.l.google.com:19302";

struct ViewerSessionArgs {
  std::string viewer_id;
  std::string computer_name;
  bool relay_allowed = false;
  std::vector<IceServer> relay_servers;  // empty when relay is off
  std::vector<std::string> stun_urls;
  std::optional<std::string> router_address;  // the held port mapping's external address
  // The first two ports are handed over for completeness and not read.
  std::array<std::uint16_t, 2> other_ports{18730, 443};
  std::uint16_t media_port = 18731;  // 18741 while a port mapping is held
  std::uint8_t router_mode = 2;      // 1 when a port mapping is held, else 2
  qm::Chan<std::string> signals_in;  // the website's texts for this viewer
  Sender<std::string> signals_out;   // the session's own signalling texts
  // Called as the session decides to end by itself, before it says so in the
  // log: from then on its viewer counts as gone, so an engage for the same
  // id starts a new session at once instead of waiting out this one's
  // teardown. Later calls change nothing; may be empty.
  std::function<void()> ending;

  explicit ViewerSessionArgs(qm::asio::any_io_executor ex) : signals_in(ex) {}
};

// Starts the viewer session for each admitted viewer; the task runs until
// the session's control channel closes.
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  virtual qm::Task<void> run(ViewerSessionArgs args) = 0;
};

// Whether a session's own texts may still go to the website. The link shuts
// it for good as it lets the session go (release, cut-off, watchdog, end of
// the link), and sends nothing of the session after that: the website would
// hand it to the next session of the same viewer id.
class SignalGate {
 public:
  void shut() { open_.store(false); }
  bool open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{true};
};

// Told to the link that holds a session when that session ended by itself
// (its viewer went); `serial` tells it from a later session of the same id.
struct SessionEnded {
  std::string viewer;
  std::uint64_t serial = 0;
};

// Lets the owner see whether the session task has ended, and tells the link
// that holds it when it did.
class SessionTaskState {
 public:
  SessionTaskState();
  const std::uint64_t serial;
  std::atomic<bool> done{false};
  // From now on the session's own end goes to `to` (the link that holds its
  // entry); when it has ended already, it goes there at once.
  void tell_end_to(std::string viewer, qm::Chan<SessionEnded> to);
  // The session ended by itself, or began to (see ViewerSessionArgs::ending);
  // told once.
  void finish();

 private:
  std::mutex mu_;
  std::string viewer_;
  std::optional<qm::Chan<SessionEnded>> to_;
};

// Lets go of a running session: made when the session starts, released
// with its list entry after the entry's control sender has gone (so the
// session's signalling channel is already closed). Unless the task has
// finished, it gets 5 s to end by itself before it is cancelled; with no
// runtime current it is cancelled at once.
struct SessionRelease;

struct SessionEntry {
  // First, so that it goes last: after `control`.
  std::shared_ptr<SessionRelease> release;
  Sender<std::string> control;
  std::shared_ptr<SessionTaskState> task;
  // Held for as long as the entry lives (for example the user-input watch's
  // claim of a live session); released with it.
  std::shared_ptr<void> keep;
};

}  // namespace public_mode
