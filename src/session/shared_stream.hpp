#pragma once
// The shared screen stream: one capture pipeline for the picture that every
// session shows, started by the first session that joins and stopped by the
// last one that leaves. The list the main encode thread delivers to is the
// capture module's STREAM_SUBSCRIBERS; this module keeps its entries.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "src/capture/frames.hpp"

namespace peer {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The body of the shared capture thread (capture::capture_thread_main unless
// a test build puts a stand-in producer in its place).
using CaptureBody = std::function<void(capture::CaptureArgs)>;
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
  const std::shared_ptr<capture::FrameSlot>& mailbox() const { return mailbox_; }
  const std::shared_ptr<capture::FrameNotice>& notice() const { return notice_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& active() const { return active_; }
  const Flag& keyframe() const { return keyframe_; }
  const std::shared_ptr<capture::StreamRect>& rect() const { return rect_; }

 private:
  friend struct Joiner;
  friend qm::Task<void> leave_shared_stream(StreamSubscription s);
  std::uint64_t id_ = 0;
  std::shared_ptr<capture::FrameSlot> mailbox_;
  std::shared_ptr<capture::FrameNotice> notice_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_;
  Flag keyframe_;
  std::shared_ptr<capture::StreamRect> rect_;
};

// Joins (on the blocking pool, so a join that meets the last leave's join of
// the old thread waits off the runtime's workers). Fails when the capture
// thread cannot be started; the stream is then as it was.
qm::Task<qm::Result<StreamSubscription>> join_shared_stream();
qm::Task<void> leave_shared_stream(StreamSubscription s);

std::size_t subscriber_count();

// The shared stream's records that sessions read or write besides their own
// subscription; they live as long as the process.
struct SharedRecords {
  std::shared_ptr<capture::ScreenStatus> status;
  std::shared_ptr<capture::ViewSettings> view;
  std::shared_ptr<capture::CursorState> cursor;
  std::shared_ptr<capture::PicStatus> picture;
  std::shared_ptr<capture::ScreenActivity> stamp;
};
SharedRecords shared_records();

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
