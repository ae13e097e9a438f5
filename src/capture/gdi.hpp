#pragma once
// GDI copies of the screen, and the "quillmere-gdi" thread that runs them
// beside an open duplication so a copy Windows does not finish never holds
// up the capture loop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "platform/capture.hpp"
#include "src/capture/frames.hpp"

namespace capture {

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

using CopiedPicture = platform::capture::Pixels;

// `reuse` lends its storage to the copy, `keep` is what the caller's run of
// copies keeps between them (see platform::capture::gdi_copy).
qm::Result<CopiedPicture> gdi_copy(const Rect& r, std::vector<std::uint8_t> reuse = {},
                                   platform::capture::CopyTarget* keep = nullptr);
// Copies scaled to the encode size of the rectangle under `height_limit`
// (at least 90); `scaling` gets the time of the scale within the copy.
qm::Result<CopiedPicture> gdi_copy_scaled(const Rect& r, std::uint32_t height_limit,
                                          std::vector<std::uint8_t> reuse = {},
                                          platform::capture::CopyTarget* keep = nullptr, Nanos* scaling = nullptr);
qm::Result<CopiedPicture> copy_screen(const Rect& r, bool scaled, std::uint32_t height_limit,
                                      platform::capture::CopyTarget* keep = nullptr);

struct CopyJob {
  Mono requested{};
  Rect rect;
  bool scaled = false;
  std::uint32_t height_limit = 0;
  std::uint64_t tag = 0;
};

struct CopyAnswer {
  qm::Result<CopiedPicture> result = qm::fail("no copy");
  Mono requested{};
  Nanos took{0};
  Rect rect;
  std::uint64_t tag = 0;
  bool scaled = false;
};

// A queue between two threads; a pop waits until a value comes or the queue
// is closed and empty.
template <class T>
class ThreadQueue {
 public:
  bool push(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> try_pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// The copy runs with the target of whoever runs it: the copy thread's, or
// the copier's own in inline mode.
using CopyFn = qm::Result<CopiedPicture> (*)(const Rect&, bool, std::uint32_t, platform::capture::CopyTarget*);

// The capture loop's handle on the copy thread: running (a thread takes the
// jobs) or inline (no thread could start; the loop copies itself).
class ScreenCopier {
 public:
  // Starts the thread; with `allow_thread` false (or when the thread cannot
  // start) the copier works inline and the error says why.
  static std::unique_ptr<ScreenCopier> start(CopyFn copy, bool allow_thread, std::string* start_error);
  ~ScreenCopier();  // leave_screen_copy

  bool inline_mode() const { return !thread_.joinable(); }
  bool busy() const { return busy_; }
  // Sends the job, or runs it at once in inline mode.
  void issue(CopyJob job);
  std::optional<CopyAnswer> take_answer();

 private:
  ScreenCopier() = default;
  CopyFn copy_ = nullptr;
  std::shared_ptr<ThreadQueue<CopyJob>> jobs_;
  std::shared_ptr<ThreadQueue<CopyAnswer>> answers_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::unique_ptr<platform::capture::CopyTarget> inline_target_;
  std::thread thread_;
  bool busy_ = false;
};

// The once-only note when a copy and the capture disagree on size.
struct CopySizeNote {
  bool written = false;
  std::uint32_t count = 0;
};
void note_copy_size(CopySizeNote& n, std::uint32_t copy_w, std::uint32_t copy_h, std::uint32_t cap_w,
                    std::uint32_t cap_h);

}  // namespace capture
