#pragma once
// The shared screen stream: one capture pipeline for the picture that every
// session shows, started by the first session that joins and stopped by the
// last one that leaves, and the list of sessions the encoded pictures go to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "src/session/notice.hpp"

namespace peer {

struct EncodedFrame {
  qm::Bytes data;  // Annex-B
  std::chrono::nanoseconds duration{0};
  qm::Clock::Mono captured_at{};
  bool keyframe = false;
};

// A single-frame mailbox.
struct FrameSlot {
  std::mutex mu;
  std::optional<EncodedFrame> frame;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

struct StreamSubscriber {
  std::shared_ptr<FrameSlot> mailbox;
  std::shared_ptr<Notice> notice;
  std::shared_ptr<std::atomic<std::uint64_t>> active;
  std::uint64_t id = 0;
};

// Hands one encoded picture to every active subscriber: a key frame replaces
// a waiting frame, a non-key frame replaces a waiting non-key frame and is
// dropped while a key frame waits; inactive subscribers get nothing.
void deliver_to_subscribers(const EncodedFrame& f);
std::size_t subscriber_count();

// What the shared capture thread is started with.
struct CaptureArgs {
  Flag keyframe;
  Flag stop;
};
using CaptureBody = std::function<void(CaptureArgs)>;
// The body of the shared capture thread; the capture module sets it.
void set_capture_body(CaptureBody body);

// A session's membership. Leaving is asynchronous (the last leave joins the
// capture thread on the blocking pool); a subscription dropped without
// leaving leaves on its own, without waiting.
class StreamSubscription {
 public:
  StreamSubscription() = default;
  StreamSubscription(StreamSubscription&&) noexcept;
  StreamSubscription& operator=(StreamSubscription&&) noexcept;
  ~StreamSubscription();

  explicit operator bool() const { return id_ != 0; }
  std::uint64_t id() const { return id_; }
  const std::shared_ptr<FrameSlot>& mailbox() const { return mailbox_; }
  const std::shared_ptr<Notice>& notice() const { return notice_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& active() const { return active_; }
  const Flag& keyframe() const { return keyframe_; }

 private:
  friend qm::Task<qm::Result<StreamSubscription>> join_shared_stream();
  friend qm::Task<void> leave_shared_stream(StreamSubscription s);
  std::uint64_t id_ = 0;
  std::shared_ptr<FrameSlot> mailbox_;
  std::shared_ptr<Notice> notice_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_;
  Flag keyframe_;
};

// Joins (on the blocking pool, so a join that meets the last leave's join of
// the old thread waits off the runtime's workers). Fails when the capture
// thread cannot be started; the stream is then as it was.
qm::Task<qm::Result<StreamSubscription>> join_shared_stream();
qm::Task<void> leave_shared_stream(StreamSubscription s);

// For tests: the shared record's bookkeeping.
struct SharedStreamView {
  std::uint64_t next_id = 0;
  std::uint64_t count = 0;
  bool thread = false;
  bool stop = false;
  bool keyframe = false;
};
SharedStreamView shared_stream_view();

}  // namespace peer
