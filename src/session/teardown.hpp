#pragma once
// How a session lets go of what it owns, within time limits: its stream
// slots, its stop flags and thread joins (never on the runtime's workers),
// the peer connection's close (3 s), and the 5 s a released session task
// gets before it is cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "src/input/input.hpp"
#include "src/session_link/session_task.hpp"
#include "src/session/shared_stream.hpp"

namespace peer {

// A capture thread that may be stopped without anyone waiting for it: what
// needs it gone (the stream that takes its place, the session's end) joins
// it, and the first of them to come does the join while the others wait for
// that. A thread nobody joined is let go when the last reference goes.
class StreamThread {
 public:
  // Runs `body` on a new thread once every thread in `after` has ended.
  // Throws std::system_error when the system gives no thread.
  static std::shared_ptr<StreamThread> start(std::function<void()> body,
                                             std::vector<std::shared_ptr<StreamThread>> after);
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;
  ~StreamThread();

  void join();
  // Whether the thread's work is over, waiting at most `limit` for it.
  bool wait_ended(std::chrono::milliseconds limit);
  bool ended();

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  StreamThread() = default;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  std::mutex join_mu_;
  std::thread t_;
};

// What a capture thread runs once the ones before it have ended; until
// then the slot's next request may put its own body and flag in its place.
struct QueuedStream {
  std::mutex mu;
  std::function<void()> body;
  Flag stop;
  bool taken = false;  // the thread has begun on it
  bool told = false;   // the wait was written to the log
};

// One second stream of a session (1 monitor, 2 program window).
struct StreamSlot {
  std::mutex stop_mu;
  Flag stop;
  std::mutex thread_mu;
  std::shared_ptr<StreamThread> thread;
  // Stopped and not yet joined: the slot's next stream starts once they have
  // ended, and the session's end waits for them.
  std::vector<std::shared_ptr<StreamThread>> stopping;
  // This slot's capture threads that have not ended.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  // The newest thread and the request it will serve: while that thread
  // still waits for the ones before it, a later request takes the place of
  // its own instead of starting one more thread.
  std::shared_ptr<StreamThread> newest;
  std::shared_ptr<QueuedStream> queued;
  std::shared_ptr<capture::FrameSlot> frames = std::make_shared<capture::FrameSlot>();
  Flag keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<capture::FrameNotice> notice = std::make_shared<capture::FrameNotice>();
  // Where the stream's picture lies on the virtual desktop, kept by its
  // capture thread; the dispatcher maps pointer input through it while the
  // viewer has this stream in focus.
  std::shared_ptr<capture::StreamRect> rect = std::make_shared<capture::StreamRect>();
};

struct StreamSlots {
  std::atomic<bool> closed{false};
  StreamSlot monitor;  // slot 1
  StreamSlot window;   // slot 2
  std::atomic<std::uint8_t> focus{0};
  // The window of the last window stream started, and the picture choice
  // both second streams follow.
  std::atomic<std::uint64_t> window_handle{0};
  std::shared_ptr<capture::ViewSettings> view;
  StreamSlot& slot(int n) { return n == 2 ? window : monitor; }
};

// Asks the slot's capture thread to stop and returns without waiting: the
// viewer's requests are handled where nothing may wait on a thread.
void stop_stream(StreamSlots& s, int slot);
// The session's end: stops both slots and waits for their threads, at most
// `limit`; a thread that has not ended by then is joined on a thread of its
// own (off the runtime's workers: the session calls it through the blocking
// pool).
void close_streams(StreamSlots& s, std::chrono::milliseconds limit = std::chrono::seconds(2));

using Cleanup = std::function<void()>;

// A join handle's clean-up: waits for the thread; a thread body that failed
// is joined like any other.
Cleanup join_thread_cleanup(std::thread t);

// The close watch's handle: completes when the watch has finished.
struct CloseWatch {
  qm::Chan<char> done;
  qm::Task<void> wait() const;
};

struct SessionTeardown {
  std::vector<Cleanup> callbacks;
  Flag session_stop = std::make_shared<std::atomic<bool>>(false);
  Flag sound_on;
  std::shared_ptr<input::InputPipe> input;  // stopped with the flags
  std::function<void()> cancel_task;  // the status-push task, once started
  std::function<qm::Task<void>()> closer;
  qm::asio::any_io_executor executor;  // where the close watch runs

  SessionTeardown() = default;
  SessionTeardown(const SessionTeardown&) = delete;
  SessionTeardown& operator=(const SessionTeardown&) = delete;
  // Releasing it runs drop_session; a close watch it starts runs on detached.
  ~SessionTeardown();
};

// Sets the flags, cancels the status-push task and hands the clean-up on:
// inside the runtime to a close watch (whose handle it returns), outside it
// to the "vell-teardown" thread. A second call only sets the flags again.
std::optional<CloseWatch> drop_session(SessionTeardown& t);

void run_teardown_list(std::vector<Cleanup> list);

// A claim on the count of viewer-session work still going on: a session's
// task, its close watch, its stream stops and its leave of the shared
// stream, which may all outlive the task itself. The program's end waits
// for the count to reach zero before it lets the runtime go.
class SessionWork {
 public:
  SessionWork();
  SessionWork(SessionWork&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  SessionWork& operator=(SessionWork&&) = delete;
  SessionWork(const SessionWork&) = delete;
  SessionWork& operator=(const SessionWork&) = delete;
  ~SessionWork();

 private:
  bool held_ = true;
};
std::size_t session_work_count();

// The session task's handle and its 5 s limit live with the link, which
// holds the task.
using public_mode::SessionTask;

}  // namespace peer
