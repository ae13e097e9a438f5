#include "src/session/focus.hpp"

#include <limits>

#include "base/mono_wait.hpp"
#include "platform/desktop.hpp"

namespace peer {

void publish_caret(CaretState& c, bool on) {
  std::lock_guard lk(c.mu);
  c.on = on;
  c.changes += 1;
}

bool focus_is_text_entry(const platform::focus::FocusFacts& f) {
  if (f.caret) return true;
  if (!f.control_type) return false;
  if (platform::focus::is_field_type(*f.control_type)) return !(f.read_only && *f.read_only);
  if (platform::focus::is_document_type(*f.control_type)) return f.selections && *f.selections > 0;
  return false;
}

std::optional<bool> FocusCounter::note(bool hit) {
  if (hit) {
    misses_ = 0;
    if (published_) return std::nullopt;
    published_ = true;
    return true;
  }
  if (misses_ != std::numeric_limits<std::uint8_t>::max()) ++misses_;
  if (published_ && misses_ > 5) {
    published_ = false;
    return false;
  }
  return std::nullopt;
}

void focus_watch_thread(platform::focus::FocusProbe& probe, CaretState& caret, const std::atomic<bool>& stop,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  FocusCounter counter;
  while (!stop.load()) {
    if (auto v = counter.note(focus_is_text_entry(probe.look()))) publish_caret(caret, *v);
    sleep(FOCUS_PERIOD);
  }
}

FocusWatch start_focus_watch(std::shared_ptr<std::atomic<bool>> session_stop) {
  FocusWatch w;
  try {
    w.thread.emplace([caret = w.caret, stop = std::move(session_stop)] {
      try {
        platform::desktop::name_this_thread(u"vell-focus");
        auto probe = platform::focus::open_focus_probe();
        focus_watch_thread(*probe, *caret, *stop, [](std::chrono::milliseconds d) { qm::mono_sleep(d); });
      } catch (...) {
        // The watch ends; the caret keeps its last value.
      }
    });
  } catch (...) {
    w.thread.reset();
  }
  return w;
}

void join_focus_watch(FocusWatch& w) {
  if (w.thread && w.thread->joinable()) w.thread->join();
  w.thread.reset();
  w.caret.reset();
}

}  // namespace peer
