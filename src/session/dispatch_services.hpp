#pragma once
// What the data-channel dispatcher asks of the viewer services: folder
// listings and downloads, the clipboard, the small requests and the
// statistics line, second streams, window requests and the busy notice. One
// object serves every session; what belongs to a session (its limiter, its
// statistics cell, its busy stamp) is handed in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/window_stream.hpp"
#include "src/services/viewer/viewer_files.hpp"

namespace peer {

struct StreamSlots;

struct ClipRequest {
  enum class Kind : std::uint8_t { none, get, put };
  Kind kind = Kind::none;
  std::string text;  // for put: 1 to 8000 characters
};

struct StatsOutcome {
  enum class Kind : std::uint8_t { not_stats, quiet, line };
  Kind kind = Kind::not_stats;
  std::string line;
};

struct QualityRequest {
  std::uint8_t level = 2;  // 0..3
  std::uint32_t fps = 30;  // 15, 30 or 60
};

enum class AudioRequest : std::uint8_t { off = 0, on = 1, none = 2 };

// A window request as the services read it; the dispatcher looks only at
// its sequence number and whether it closes a window.
struct WinRequest {
  std::uint64_t seq = 0;
  bool close = false;
  std::string text;  // the request as it came, for the action
};
struct WinParse {
  enum class Kind : std::uint8_t { not_window, word, request };
  Kind kind = Kind::not_window;
  std::uint64_t seq = 0;
  std::string word;  // "bad" or "gone" for Kind::word
  WinRequest request;
};

// A session's window requests: when they came, and the last close.
struct WindowLimiter {
  std::mutex mu;
  std::deque<qm::Clock::Mono> recent;
  std::optional<qm::Clock::Mono> last_close;
};

// When this session last sent a busy notice.
struct BusyStamp {
  std::mutex mu;
  std::optional<qm::Clock::Mono> at;
};

class ViewerServices {
 public:
  virtual ~ViewerServices() = default;

  // None when the text is no file request; else the replies, pulled one at
  // a time as the channel takes them.
  virtual std::unique_ptr<files::Replies> handle_file_request(std::string_view text) = 0;
  virtual ClipRequest parse_clip_request(std::string_view text) = 0;
  virtual std::string read_clipboard() = 0;
  virtual bool write_clipboard(std::string_view text) = 0;
  virtual std::string clip_reply(std::string_view text) = 0;

  // `stamp` holds the session clock (ms) of the last line; all bits set:
  // none yet.
  virtual StatsOutcome log_viewer_stats(std::string_view text, std::atomic<std::uint64_t>& stamp,
                                        std::uint64_t now_ms) = 0;
  virtual bool is_mon_request(std::string_view text) = 0;
  virtual std::optional<QualityRequest> parse_quality_request(std::string_view text) = 0;
  virtual bool is_keyframe_request(std::string_view text) = 0;
  virtual bool is_loss_note(std::string_view text) = 0;
  virtual AudioRequest parse_audio_request(std::string_view text) = 0;

  // Reads a "surface" or "focus" request and applies it to the session's
  // streams; false when the text is neither.
  virtual bool surface_request(std::string_view text, StreamSlots& slots) = 0;

  virtual WinParse parse_window_request(std::string_view text) = 0;
  // Called with the limiter locked.
  virtual bool admit_window_request(WindowLimiter& limiter, bool close, qm::Clock::Mono now) = 0;
  // Both run on the blocking pool. None when done, else the word why not.
  virtual std::optional<std::string> window_action(const WinRequest& q, std::uint64_t session) = 0;
  virtual std::string wins_message() = 0;

  // Called with the stamp locked; stamps `now` when due.
  virtual bool busy_notice_due(BusyStamp& stamp, qm::Clock::Mono now) = 0;
  virtual std::string busy_message(std::string_view title) = 0;
};

// The services every session uses (replaceable for tests).
std::shared_ptr<ViewerServices> viewer_services();
void set_viewer_services(std::shared_ptr<ViewerServices> s);

// The viewer services of src/services: folders, the clipboard, the small
// requests, second streams over the session's stream slots, windows.
std::shared_ptr<ViewerServices> module_viewer_services();

// What a second stream's thread runs: the capture loops of src/capture, or
// (tests) stand-ins; empty restores the loops.
struct SecondStreamBodies {
  std::function<void(capture::CaptureArgs)> monitor;
  std::function<void(programs::WindowStreamArgs)> window;
};
SecondStreamBodies second_stream_bodies();
void set_second_stream_bodies(std::optional<SecondStreamBodies> bodies);

}  // namespace peer
