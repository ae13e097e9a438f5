#pragma once
// Process-wide records about viewer sessions that outlive any one session:
// the banner's entries, the ended sessions, the input owner, the drop times
// of each live connection, the link kind and the last problem.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// Every session takes one id; ids start at 1 and are never reused.
std::uint64_t next_session_id();

struct BannerEntry {
  std::optional<std::string> code;
  std::uint64_t session = 0;
  std::uint8_t kind = 0;  // 0 connecting, 1 direct, 2 relay
  bool operator==(const BannerEntry&) const = default;
};

// Adds or updates the session's entry unless the session has ended; kind 0
// and no code keep what the entry holds. Repaints the banner on a change.
void set_banner_viewer(std::uint64_t session, std::uint8_t kind, std::optional<std::string> code);
// Removes every trace of the session and marks it ended (the last 64 ended
// sessions are remembered).
void forget_viewer(std::uint64_t session);
std::vector<BannerEntry> banner_viewers();
// The kind of the session's entry; none when it has no entry.
std::optional<std::uint8_t> banner_kind(std::uint64_t session);
std::vector<std::uint64_t> ended_viewers();
// The banner window's repaint (whole client area, background erased);
// nothing is asked while no banner window exists.
void set_banner_repaint(std::function<void()> repaint);

inline constexpr std::size_t MAX_ENDED_VIEWERS = 64;

// The session that typed last on any viewer's data channel.
struct InputOwner {
  std::uint64_t session = 0;
  std::optional<std::chrono::steady_clock::time_point> at;
};
void set_input_owner(std::optional<InputOwner> owner);
std::optional<InputOwner> input_owner();

// Drop times of each session's live connection, oldest first.
std::vector<std::chrono::steady_clock::time_point> viewer_drops(std::uint64_t session);
// Adds a drop at `now` after removing the drops 20 s old or older; gives how
// many the session then has. The lock is held while `then` runs with the count.
std::size_t note_viewer_drop(std::uint64_t session, std::chrono::steady_clock::time_point now,
                             const std::function<void(std::size_t)>& then);

// Forgets every session's drop times (the software-video switch turned off).
void clear_viewer_drops();

// The link kind of the latest relay decision: 0 none yet, 1 direct, 2 relay.
std::atomic<std::uint8_t>& link_kind();

void set_last_problem(std::string text);
std::string last_problem_text();

}  // namespace peer
