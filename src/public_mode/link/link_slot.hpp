#pragma once
// The records that outlive one website link: the slot through which the
// local page wakes the running link, the slot through which other tasks send
// texts to the website, and the list of sessions held while the link is down
// (for up to 60 s), with its watchdog.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/session_link/session_entry.hpp"

namespace public_mode {

struct AppState;

struct Nudge {};
using LinkHandle = Sender<Nudge>;

// How long held sessions wait for a new link.
inline constexpr std::chrono::seconds HOLD_TIME{60};

struct SessionList {
  std::vector<std::pair<std::string, SessionEntry>> entries;  // in the order they were held
  std::uint64_t hold_generation = 0;
  std::uint64_t end_all_epoch = 0;
};

// Replaces the handle in LINK_SLOT; the previous one is dropped.
void install_link(LinkHandle h);
// Wakes the running link, if there is one.
void nudge_link();

// A session's own text for the website, with that session's gate: the link
// sends it only if the gate is still open when its turn comes, so a text
// that was on its way as the session was let go is dropped too.
struct SessionText {
  std::string text;
  std::shared_ptr<const SignalGate> gate;
};

// SITE_TEXT_SLOT: the running link's sender of texts for the website, and
// its sender of sessions' texts (which sessions held over a drop take up).
void install_site_texts(Sender<std::string> s, Sender<SessionText> sessions = {});
// A copy of the sender in the slot (empty before the first link).
Sender<std::string> site_text_sender();
Sender<SessionText> session_text_sender();

struct Adopted {
  std::vector<std::pair<std::string, SessionEntry>> entries;
  std::uint64_t end_all_epoch = 0;
};
// Takes every held session for a new link.
Adopted adopt_held();

// At the end of a link: keeps the sessions whose viewer sent an offer (unless
// every session was ended while the link ran) and starts their watchdog on
// `ex`; every other session ends at once.
void hold_sessions(std::map<std::string, SessionEntry>& sessions, const std::set<std::string>& offered,
                   std::uint64_t end_all_epoch, std::shared_ptr<AppState> app, NeighboursPtr nb,
                   qm::asio::any_io_executor ex);

// Ends the held sessions of generation `g` when no new link took them back
// within HOLD_TIME.
qm::Task<void> link_watchdog(std::uint64_t g, std::shared_ptr<AppState> app, NeighboursPtr nb);

// Ends every held session, each releasing the banner once; gives how many
// there were.
std::size_t end_all_sessions(Banner& banner);

// The number of held sessions.
std::size_t held_count();

// Lowers the application's live-session count by n, never below 0; gives the
// new value.
std::uint64_t lower_live_sessions(AppState& app, std::uint64_t n);

}  // namespace public_mode
