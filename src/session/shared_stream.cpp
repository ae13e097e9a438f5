#include "src/session/shared_stream.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/session/blocking.hpp"
#include "src/session/teardown.hpp"

namespace peer {

namespace {

struct SharedStream {
  std::mutex mu;
  Flag keyframe = std::make_shared<std::atomic<bool>>(true);
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<capture::ScreenStatus> status = std::make_shared<capture::ScreenStatus>();
  std::shared_ptr<capture::ViewSettings> view = std::make_shared<capture::ViewSettings>();
  std::shared_ptr<capture::CursorState> cursor = std::make_shared<capture::CursorState>();
  std::shared_ptr<capture::StreamRect> rect = std::make_shared<capture::StreamRect>();
  std::shared_ptr<capture::PicStatus> picture = std::make_shared<capture::PicStatus>();
  std::shared_ptr<capture::ScreenActivity> stamp = std::make_shared<capture::ScreenActivity>();
  std::shared_ptr<StreamThread> thread;
  // The capture thread the last leave stopped, until that leave has joined
  // it: a thread started meanwhile waits for it to end before it captures.
  std::shared_ptr<StreamThread> ending;
  std::uint64_t next_id = 1;
  std::uint64_t count = 0;
};

// Never destroyed: a leave on the blocking pool and the capture thread may
// still use it while the process ends.
SharedStream& shared() {
  static auto* s = new SharedStream;
  return *s;
}

std::mutex g_body_mu;
CaptureBody g_body = [](capture::CaptureArgs a) { capture::capture_thread_main(std::move(a)); };

CaptureBody capture_body() {
  std::lock_guard lk(g_body_mu);
  return g_body;
}

// The whole leave, run on the blocking pool. The last leave stops the
// capture thread and joins it after it let go of the record's lock: a join
// meanwhile starts the next thread at once, and that thread waits for the
// old one to end before it captures, so a capture call that hangs holds up
// no later session's join.
void leave_now(std::uint64_t id) {
  auto& s = shared();
  std::shared_ptr<StreamThread> old;
  {
    std::lock_guard lk(s.mu);
    {
      auto& subs = capture::STREAM_SUBSCRIBERS;
      std::lock_guard sk(subs.mu);
      std::erase_if(subs.list, [&](const capture::StreamSubscriber& e) { return e.id == id; });
    }
    std::uint64_t before = s.count;
    s.count = before == 0 ? 0 : before - 1;
    if (before > 1) return;
    s.stop->store(true);
    old = std::move(s.thread);
    s.thread.reset();
    if (!old) return;
    s.ending = old;
    s.stop = std::make_shared<std::atomic<bool>>(false);
  }
  old->join();
  std::lock_guard lk(s.mu);
  if (s.ending == old) s.ending.reset();
}

}  // namespace

struct Joiner {
  static qm::Result<void> join(StreamSubscription& sub) {
    auto& s = shared();
    std::lock_guard lk(s.mu);
    s.keyframe->store(true);
    if (!s.thread) {
      // Started before the subscriber is counted or listed, so a thread that
      // cannot start leaves the stream exactly as it was.
      capture::CaptureArgs a;
      a.frame_slot = std::make_shared<capture::FrameSlot>();
      a.rect = s.rect;
      a.keyframe = s.keyframe;
      a.stop = s.stop;
      a.status = s.status;
      a.view = s.view;
      a.picture = s.picture;
      a.cursor = s.cursor;
      a.notice = std::make_shared<capture::FrameNotice>();
      a.activity = s.stamp;
      a.main = true;
      auto body = capture_body();
      std::vector<std::shared_ptr<StreamThread>> after;
      if (s.ending) after.push_back(s.ending);
      try {
        s.thread = StreamThread::start(
            [a, body]() mutable {
              try {
                if (body) body(a);
              } catch (const std::exception& e) {
                qm::err_line(std::string("Vell capture stopped: ") + e.what());
              } catch (...) {
                qm::err_line("Vell capture stopped: an unknown failure");
              }
              a.stop->store(true);
            },
            std::move(after));
      } catch (const std::system_error& e) {
        return qm::fail(std::string("failed to spawn thread: ") + e.what());
      }
    }
    sub.id_ = s.next_id++;
    s.count += 1;
    sub.mailbox_ = std::make_shared<capture::FrameSlot>();
    sub.notice_ = std::make_shared<capture::FrameNotice>();
    sub.active_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    sub.keyframe_ = s.keyframe;
    sub.rect_ = s.rect;
    auto& subs = capture::STREAM_SUBSCRIBERS;
    std::lock_guard sk(subs.mu);
    subs.list.push_back(capture::StreamSubscriber{sub.mailbox_, sub.notice_, sub.active_, sub.id_});
    return qm::ok();
  }
};

std::size_t subscriber_count() {
  auto& subs = capture::STREAM_SUBSCRIBERS;
  std::lock_guard lk(subs.mu);
  return subs.list.size();
}

SharedRecords shared_records() {
  // Never replaced, so read without the record's lock.
  auto& s = shared();
  return SharedRecords{s.status, s.view, s.cursor, s.picture, s.stamp};
}

void set_capture_body(CaptureBody body) {
  std::lock_guard lk(g_body_mu);
  g_body = std::move(body);
}

StreamSubscription::StreamSubscription(StreamSubscription&& o) noexcept
    : id_(std::exchange(o.id_, 0)),
      mailbox_(std::move(o.mailbox_)),
      notice_(std::move(o.notice_)),
      active_(std::move(o.active_)),
      keyframe_(std::move(o.keyframe_)),
      rect_(std::move(o.rect_)) {}

StreamSubscription& StreamSubscription::operator=(StreamSubscription&& o) noexcept {
  if (this != &o) {
    StreamSubscription old(std::move(*this));
    id_ = std::exchange(o.id_, 0);
    mailbox_ = std::move(o.mailbox_);
    notice_ = std::move(o.notice_);
    active_ = std::move(o.active_);
    keyframe_ = std::move(o.keyframe_);
    rect_ = std::move(o.rect_);
  }
  return *this;
}

StreamSubscription::~StreamSubscription() {
  if (id_ == 0) return;
  std::uint64_t id = id_;
  qm::asio::post(qm::blocking_pool(), [id, work = SessionWork()] {
    try {
      leave_now(id);
    } catch (...) {
    }
  });
}

qm::Task<qm::Result<StreamSubscription>> join_shared_stream() {
  auto sub = std::make_shared<StreamSubscription>();
  auto r = std::make_shared<qm::Result<void>>(qm::fail("the join did not run"));
  auto job = std::make_shared<std::function<void()>>([sub, r] {
    try {
      *r = Joiner::join(*sub);
    } catch (const std::exception& e) {
      *r = qm::fail(e.what());
    }
  });
  co_await on_blocking_pool(job);
  if (!*r) co_return std::unexpected(r->error());
  co_return std::move(*sub);
}

qm::Task<void> leave_shared_stream(StreamSubscription s) {
  std::uint64_t id = std::exchange(s.id_, 0);
  if (id == 0) co_return;
  auto job = std::make_shared<std::function<void()>>([id] { leave_now(id); });
  co_await on_blocking_pool(job);
}

SharedStreamView shared_stream_view() {
  auto& s = shared();
  std::lock_guard lk(s.mu);
  return SharedStreamView{s.next_id, s.count, s.thread != nullptr || s.ending != nullptr, s.stop->load(), s.keyframe->load()};
}

}  // namespace peer
