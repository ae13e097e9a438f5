#pragma once
// The focus watch: a "vell-focus" thread per session that looks every 40 ms
// whether a place that takes typed text has the keyboard focus, and
// publishes each switch in the session's CaretState for the status pushes.
// On is published at the first hit, off only after six misses in a row, so
// brief focus changes do not flicker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/focus.hpp"

namespace peer {

struct CaretState {
  std::mutex mu;
  std::uint64_t changes = 0;
  bool on = false;
};

void publish_caret(CaretState& c, bool on);

// Whether one look found a place that takes text.
bool focus_is_text_entry(const platform::focus::FocusFacts& f);

// The hit and miss count of the watch; what to publish after a pass.
class FocusCounter {
 public:
  std::optional<bool> note(bool hit);
  bool published() const { return published_; }
  std::uint8_t misses() const { return misses_; }

 private:
  bool published_ = false;
  std::uint8_t misses_ = 0;
};

inline constexpr auto FOCUS_PERIOD = std::chrono::milliseconds(40);

// The thread body: until the stop flag, look, publish, sleep.
void focus_watch_thread(platform::focus::FocusProbe& probe, CaretState& caret, const std::atomic<bool>& stop,
                        const std::function<void(std::chrono::milliseconds)>& sleep);

struct FocusWatch {
  std::shared_ptr<CaretState> caret = std::make_shared<CaretState>();
  std::optional<std::thread> thread;  // none when it did not start
};

FocusWatch start_focus_watch(std::shared_ptr<std::atomic<bool>> session_stop);
void join_focus_watch(FocusWatch& w);

}  // namespace peer
