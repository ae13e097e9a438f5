#pragma once
// The records a capture stream shares with its viewer sessions and with its
// encode thread: the picture mailbox, the encoded frame and its slot, the
// status records with their version counters, and the process-wide counters
// and lists that steer the shared main picture.
#include <array>
#include <atomic>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/mono_wait.hpp"

namespace platform::capture {
class Device;   // a graphics device with its immediate context
class Texture;  // a GPU texture (an NV12 picture of the scaler's pool)
}  // namespace platform::capture

namespace capture {

using Mono = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// ---- encoded frames and the slots they are left in --------------------------

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one Annex-B access unit
  Nanos duration{0};               // 1 ms .. 1 s
  Mono captured_at{};
  bool keyframe = false;  // holds an IDR slice
};

// Wakes the reader of a frame slot. notify() never blocks and cannot fail;
// a notify with nobody waiting makes the next wait return at once.
class FrameNotice {
 public:
  FrameNotice() : ch_(qm::asio::any_io_executor{}, 1) {}
  void notify() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_all();
    (void)ch_.send(0);
  }
  // For a reader task: completes once a notify came since the last wait.
  qm::Task<void> wait() {
    (void)co_await ch_.recv();
    std::lock_guard lk(mu_);
    pending_ = false;
  }
  // For a reader on a task: takes a notify that came since the last wait,
  // without waiting (a task never blocks its strand in a timed wait).
  bool try_take() {
    std::unique_lock lk(mu_);
    bool got = std::exchange(pending_, false);
    lk.unlock();
    if (got) (void)ch_.try_recv();
    return got;
  }
  // For a reader thread: true when notified within `limit`.
  bool wait_for(Nanos limit) {
    std::unique_lock lk(mu_);
    bool got = cv_.wait_for(lk, limit, [&] { return pending_; });
    pending_ = false;
    lk.unlock();
    (void)ch_.try_recv();
    return got;
  }

 private:
  qm::Chan<char> ch_;
  std::mutex mu_;
  qm::MonoCondition cv_;
  bool pending_ = false;
};

// A viewer's one-frame mailbox. An unread keyframe is never replaced by a
// delta frame, so a lagging viewer still gets the frame it can start from.
class FrameSlot {
 public:
  struct Delivery {
    bool held_unread = false;  // an unread frame was there
    bool stored = false;       // the new frame is now in the slot
  };
  Delivery deliver(EncodedFrame f) {
    std::lock_guard lk(mu_);
    Delivery d;
    d.held_unread = frame_.has_value();
    if (!frame_ || f.keyframe || !frame_->keyframe) {
      frame_ = std::move(f);
      d.stored = true;
    }
    return d;
  }
  // Replaces whatever waits (the window stream has no keyframe rule).
  void replace(EncodedFrame f) {
    std::lock_guard lk(mu_);
    frame_ = std::move(f);
  }
  std::optional<EncodedFrame> take() {
    std::lock_guard lk(mu_);
    auto f = std::move(frame_);
    frame_.reset();
    return f;
  }
  bool holds() const {
    std::lock_guard lk(mu_);
    return frame_.has_value();
  }
  bool holds_keyframe() const {
    std::lock_guard lk(mu_);
    return frame_ && frame_->keyframe;
  }
  // The waiting frame's length and kind, without taking it.
  struct Peek {
    std::size_t bytes = 0;
    bool keyframe = false;
  };
  std::optional<Peek> peek() const {
    std::lock_guard lk(mu_);
    if (!frame_) return std::nullopt;
    return Peek{frame_->data.size(), frame_->keyframe};
  }
  // Holds a frame captured less than one whole second before `now`.
  bool frame_is_recent(Mono now) const {
    std::lock_guard lk(mu_);
    return frame_ && now - frame_->captured_at < std::chrono::seconds(1);
  }

 private:
  mutable std::mutex mu_;
  std::optional<EncodedFrame> frame_;
};

// STREAM_SUBSCRIBERS: the sessions that receive the main picture. The
// session module adds and removes entries; the main encode thread delivers
// to the active ones.
struct StreamSubscriber {
  std::shared_ptr<FrameSlot> slot;
  std::shared_ptr<FrameNotice> notice;
  std::shared_ptr<std::atomic<std::uint64_t>> active;
  std::uint64_t id = 0;
};

struct StreamSubscribers {
  std::mutex mu;
  std::vector<StreamSubscriber> list;
};
inline StreamSubscribers STREAM_SUBSCRIBERS;

// ---- pictures on their way to the encoder -----------------------------------

// A graphics device as a picture carries it: a new serial means a new device.
struct DeviceHandle {
  std::shared_ptr<platform::capture::Device> device;
  std::uint64_t serial = 0;
  std::uint32_t adapter = 0;
};

struct BgraPixels {
  std::vector<std::uint8_t> bytes;  // width x height x 4, rows top down
};
struct Nv12Pixels {
  std::vector<std::uint8_t> bytes;                       // width x height x 3 / 2
  std::shared_ptr<platform::capture::Texture> texture;  // the same picture on the GPU
  bool bytes_valid = false;                              // bytes hold this picture
};

struct Picture {
  std::variant<BgraPixels, Nv12Pixels> pixels;
  Mono captured_at{};
  std::string reason;  // why an encoder would be opened when nothing else says
  std::optional<DeviceHandle> device;
  std::uint32_t width = 0;  // the encode size, even
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t peak_rate = 0;  // bit/s of the picture level
  std::uint32_t rate = 0;       // mean bit/s the pace wants now
  bool keyframe = false;
  bool repeat = false;
  bool backlog = false;
  bool fresh = false;
  std::uint8_t level = 2;
};

// The single-picture mailbox between a capture loop and its encode thread: a
// new picture replaces an unread one and keeps its keyframe request.
// The byte storage of a picture's pixels (BGRA or NV12).
inline std::vector<std::uint8_t>& picture_bytes(Picture& p) {
  if (auto* b = std::get_if<BgraPixels>(&p.pixels)) return b->bytes;
  return std::get<Nv12Pixels>(p.pixels).bytes;
}

class PictureSlot {
 public:
  // True when an unread picture was replaced.
  bool put(Picture p) {
    bool replaced = false;
    {
      std::lock_guard lk(mu_);
      if (pic_) {
        p.keyframe = p.keyframe || pic_->keyframe;
        p.fresh = p.fresh || pic_->fresh;
        replaced = true;
        keep_spare(picture_bytes(*pic_));
      }
      pic_ = std::move(p);
      wake_.fetch_add(1);
    }
    cv_.notify_one();
    return replaced;
  }
  std::optional<Picture> take() {
    std::lock_guard lk(mu_);
    auto p = std::move(pic_);
    pic_.reset();
    return p;
  }
  bool holds() const {
    std::lock_guard lk(mu_);
    return pic_.has_value();
  }
  // Takes the picture, waiting at most `limit` for a put (or a wake).
  std::optional<Picture> take_waiting(Nanos limit) {
    std::unique_lock lk(mu_);
    if (!pic_) {
      auto word = wake_.load();
      cv_.wait_for(lk, limit, [&] { return wake_.load() != word; });
    }
    auto p = std::move(pic_);
    pic_.reset();
    return p;
  }
  // Puts a picture back that the encode thread could not use yet: a newer
  // picture that arrived meanwhile wins and takes over the old one's flags.
  void put_back(Picture p) {
    {
      std::lock_guard lk(mu_);
      if (pic_) {
        pic_->keyframe = pic_->keyframe || p.keyframe;
        pic_->fresh = pic_->fresh || p.fresh;
      } else {
        pic_ = std::move(p);
      }
      wake_.fetch_add(1);
    }
    cv_.notify_one();
  }
  void wake_all() {
    {
      std::lock_guard lk(mu_);
      wake_.fetch_add(1);
    }
    cv_.notify_all();
  }
  // The storage of a picture the encode thread is done with, for the next
  // picture's bytes: a fresh buffer of a screen's size costs the page
  // faults of all its pages (10 ms for 1920x1080 under Wine).
  void give_back(std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    keep_spare(bytes);
  }
  std::vector<std::uint8_t> take_spare() {
    std::lock_guard lk(mu_);
    return std::exchange(spare_, {});
  }

 private:
  void keep_spare(std::vector<std::uint8_t>& b) {
    if (b.capacity() > spare_.capacity()) spare_ = std::move(b);
  }

  mutable std::mutex mu_;
  qm::MonoCondition cv_;
  std::optional<Picture> pic_;
  std::vector<std::uint8_t> spare_;
  std::atomic<std::uint32_t> wake_{0};
};

// The encode thread's report on one picture it took.
struct EncodeResult {
  std::string encoder;  // empty when the open or encode failed, or nothing was encoded
  Nanos encode_time{0};
  Nanos gap{0};
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool ok = false;
  bool keyframe = false;
  bool viewer_backlog = false;
  bool backlog = false;
  bool fresh = false;
  bool opened = false;
  bool textures = true;
  bool nothing_encoded = false;
  std::uint8_t level = 0;
};

// ---- status records shared with the session ---------------------------------

// The picture status the session reports as "pic" when the version moves.
struct PicStatus {
  std::mutex mu;
  std::uint64_t version = 0;
  std::uint32_t fps = 30;
  std::uint8_t level = 2;
  std::uint8_t gdi = 0;
};

// A keyframe of the stream is wanted; swapped to false at each hand-over.
using KeyframeFlag = std::atomic<bool>;
using StopFlag = std::atomic<bool>;

struct ScreenStatus {
  std::mutex mu;
  std::string label = "Screens are off";
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t version = 0;
  bool off = true;
  // The session's requests, read by the capture loop without the lock: the
  // monitor index (negative: follow mode) and the move to the next screen.
  std::atomic<std::int32_t> requested{-1};
  std::atomic<bool> screen_wanted{false};
};

// The viewer's picture choice; read without a lock at every pass.
struct ViewSettings {
  std::atomic<std::uint8_t> quality{2};  // 0..3; above 3 counts as 3
  std::atomic<std::uint8_t> fps{30};     // 15, 30 or 60; anything else counts as 30
};

struct CursorState {
  CursorState() : published(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}
  explicit CursorState(Mono published_at) : published(published_at) {}
  std::mutex mu;
  std::uint64_t version = 0;
  Mono published;
  double x = 0;
  double y = 0;
  std::int32_t px = 0;
  std::int32_t py = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool on = false;
  bool pending = false;
};

// A stream's rectangle in virtual-desktop pixels, for input mapping.
struct StreamRect {
  std::mutex mu;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
};

// The stream's last change: milliseconds from `base` to the newest change
// plus one (0: none yet); only grows. Busy means a change under 160 ms ago.
struct ScreenActivity {
  ScreenActivity() : base(std::chrono::steady_clock::now()) {}
  explicit ScreenActivity(Mono b) : base(b) {}
  Mono base;
  std::atomic<std::uint64_t> last{0};

  void raise(Mono now) {
    auto ms = now < base ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count();
    std::uint64_t v = static_cast<std::uint64_t>(ms) + 1;
    auto cur = last.load();
    while (cur < v && !last.compare_exchange_weak(cur, v)) {
    }
  }
  bool busy(Mono now) const {
    auto v = last.load();
    if (v == 0) return false;
    auto at = base + std::chrono::milliseconds(v - 1);
    return now < at + std::chrono::milliseconds(160);
  }
};

// ---- process-wide counters ---------------------------------------------------

// ENCODE_STATS: added to by every encode thread.
struct EncodeStats {
  std::atomic<std::uint64_t> encoded{0};
  std::atomic<std::uint64_t> superseded{0};  // found an unread frame in a subscriber's slot
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> encode_us{0};
  std::atomic<std::uint64_t> duration_100ns{0};  // clamped frame durations
  std::atomic<std::uint64_t> interval_100ns{0};  // raw frame intervals
};
inline EncodeStats ENCODE_STATS;

// The main stream's current mean bit rate, for the session's video pacing.
inline std::atomic<std::uint32_t> VIDEO_RATE{0};

// What the sessions' video writers sent: bytes against a baseline; the other
// three are swapped to 0 by the main picture report.
inline std::atomic<std::uint64_t> SENT_BYTES{0};
inline std::atomic<std::uint64_t> SENT_LATENCY_MS{0};
inline std::atomic<std::uint64_t> SENT_FRAMES{0};
inline std::atomic<std::uint64_t> SENT_WAITING{0};

// A test's probe of one change's time in the host: the longest time from the
// start of its screen copy to its send among the pictures sent whose copy
// began at or after PROBE_FROM_NS (steady clock). The main picture report's
// means cannot tell one slow picture, as the first after an encoder opens.
// PROBE_FIRST_NS is the earliest such copy's start.
inline std::atomic<std::int64_t> PROBE_FROM_NS{std::numeric_limits<std::int64_t>::max()};
inline std::atomic<std::uint64_t> PROBE_PEAK_MS{0};
inline std::atomic<std::int64_t> PROBE_FIRST_NS{std::numeric_limits<std::int64_t>::max()};
inline void note_probe(std::chrono::steady_clock::time_point copy_began, std::uint64_t ms) {
  const std::int64_t began = std::chrono::duration_cast<std::chrono::nanoseconds>(copy_began.time_since_epoch()).count();
  if (began < PROBE_FROM_NS.load()) return;
  std::uint64_t was = PROBE_PEAK_MS.load();
  while (was < ms && !PROBE_PEAK_MS.compare_exchange_weak(was, ms)) {
  }
  std::int64_t first = PROBE_FIRST_NS.load();
  while (began < first && !PROBE_FIRST_NS.compare_exchange_weak(first, began)) {
  }
}

// The viewers' bandwidth estimates, written by the sessions' RTCP tasks.
struct RembEntry {
  std::uint64_t session = 0;
  std::uint32_t estimate = 0;  // bit/s
  std::uint64_t stamp = 0;     // ms since ESTIMATE_CLOCK + 1; 0 unset
  // The newest reception report's fraction lost (of 256) and its stamp,
  // kept beside the estimate so the link control can tell loss.
  std::uint8_t lost = 0;
  std::uint64_t lost_stamp = 0;
};
struct RembEstimates {
  std::mutex mu;
  std::vector<RembEntry> list;
};
inline RembEstimates REMB_ESTIMATES;
// The start instant the estimate stamps count from.
inline const Mono ESTIMATE_CLOCK = std::chrono::steady_clock::now();

// ---- starting a capture stream ----------------------------------------------

struct CaptureArgs {
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<StreamRect> rect;
  std::shared_ptr<KeyframeFlag> keyframe;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<ScreenStatus> status;
  std::shared_ptr<ViewSettings> view;
  std::shared_ptr<PicStatus> picture;
  std::shared_ptr<CursorState> cursor;
  std::shared_ptr<FrameNotice> notice;
  std::shared_ptr<ScreenActivity> activity;
  bool main = true;
};

// Body of the shared main capture thread: runs the loop for the picture every
// session shows; sets the stop flag when it ends, whatever the cause.
void capture_thread_main(CaptureArgs args);
// Body of a session's second-screen thread.
void screen_thread_main(CaptureArgs args);

}  // namespace capture
