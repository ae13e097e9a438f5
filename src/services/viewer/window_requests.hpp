#pragma once
// A viewer's window requests: parsing, the per-session admission (5 a
// second, one close every 2 s), the action on a listed window, and the
// "winr" answers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace services {

using Mono = std::chrono::steady_clock::time_point;

enum class WinOp : std::uint8_t { focus = 0, min = 1, max = 2, restore = 3, snap = 4, move = 5, close = 6 };
enum class SnapSide : std::uint8_t { left = 0, right = 1, full = 2 };

struct WinRequest {
  std::uint32_t seq = 0;
  std::int64_t id = 0;
  WinOp op = WinOp::focus;
  SnapSide side = SnapSide::left;
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct WinParseError {
  std::uint32_t seq = 0;
  std::string why;  // "bad" or "gone"
};

// monostate: not a window request.
using WinParse = std::variant<std::monostate, WinParseError, WinRequest>;
WinParse parse_window_request(std::string_view text);

struct WindowRateRecord {
  std::deque<Mono> admitted;
  std::optional<Mono> last_close;
};
bool admit_window_request(WindowRateRecord& r, bool is_close, Mono now);

std::string winr_ok(std::uint32_t seq);
std::string winr_refused(std::uint32_t seq, std::string_view why);

}  // namespace services

namespace winctl {

// The action on a blocking-pool thread: none when done, else the reason word.
// Writes the "Quillmere window: " line.
std::optional<std::string> window_action(const services::WinRequest& r, std::uint64_t session);

}  // namespace winctl
