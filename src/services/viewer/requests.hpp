#pragma once
// The clipboard requests, the small control messages with the statistics
// line, and the busy notice's three decisions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace services {

// ---- clipboard ---------------------------------------------------------------

inline constexpr std::size_t kClipLimit = 8000;

struct ClipRead {};
struct ClipWrite {
  std::string text;
};
using ClipRequest = std::variant<std::monostate, ClipRead, ClipWrite>;  // monostate: not one

ClipRequest parse_clip_request(std::string_view text);
// The clipboard's text (at most 8,000 UTF-16 units); empty on any failure.
std::string read_clipboard();
std::string clip_reply(std::string_view text);
// Whether the clipboard now holds the text (its first 8,000 characters).
bool write_clipboard(std::string_view text);

// ---- small requests ------------------------------------------------------------

inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

struct StatsOutcome {
  bool handled = false;              // false: not a statistics message
  std::optional<std::string> line;   // the line to write, when due
};
// `last_ms` is the session's last-line cell (kNever at first); `now_ms` the
// session clock in milliseconds.
StatsOutcome log_viewer_stats(std::string_view text, std::uint64_t& last_ms, std::uint64_t now_ms);

bool is_mon_request(std::string_view text);
struct Quality {
  std::uint8_t level = 2;
  std::uint8_t fps = 30;
};
std::optional<Quality> parse_quality_request(std::string_view text);
bool is_keyframe_request(std::string_view text);
bool is_loss_note(std::string_view text);
// 0 off, 1 on, 2 not an audio request.
std::uint8_t parse_audio_request(std::string_view text);

// ---- busy notices --------------------------------------------------------------

using Mono = std::chrono::steady_clock::time_point;

// Whether another session started typing less than 1.5 s ago (an instant in
// the future counts too); `owner_at` is none until anyone typed.
bool other_viewer_active(std::uint64_t owner_session, std::optional<Mono> owner_at, std::uint64_t session, Mono now);
// True (and records now) when this session was never told, or 3 s ago or longer.
bool busy_notice_due(std::optional<Mono>& last_notice, Mono now);
std::string busy_message(std::string_view title);

}  // namespace services
