#include "src/session_link/session_task.hpp"

#include "src/session_link/session_entry.hpp"

#include <atomic>
#include <mutex>

#include "base/channel.hpp"

namespace public_mode {

namespace asio = qm::asio;

struct SessionTask::State {
  std::mutex mu;
  asio::cancellation_signal signal;
  asio::any_io_executor ex;
  qm::Chan<char> done{asio::any_io_executor{}};
  std::atomic<bool> finished{false};
};

SessionTask SessionTask::spawn(asio::any_io_executor ex, qm::Task<void> body) {
  SessionTask t;
  t.st_ = std::make_shared<State>();
  t.st_->ex = ex;
  auto st = t.st_;
  // Bound on the task's own executor, where the signal is also emitted.
  asio::dispatch(ex, [st, body = std::move(body)]() mutable {
    asio::co_spawn(st->ex, std::move(body),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
                     // A cancelled or failed task ends here; nothing escapes.
                     st->finished = true;
                     st->done.close();
                   }));
  });
  return t;
}

bool SessionTask::finished() const { return st_ && st_->finished.load(); }

const asio::any_io_executor& SessionTask::executor() const {
  static const asio::any_io_executor none;
  return st_ ? st_->ex : none;
}

qm::Task<void> SessionTask::wait() const {
  if (!st_) co_return;
  (void)co_await st_->done.recv();
}

void SessionTask::cancel() const {
  if (!st_) return;
  auto st = st_;
  asio::dispatch(st->ex, [st] {
    if (!st->finished) st->signal.emit(asio::cancellation_type::terminal);
  });
}

qm::Task<void> teardown_task(qm::Clock& clock, qm::Clock::Dur limit, SessionTask task,
                             std::function<void(std::string_view)> err) {
  auto w = task.wait();
  bool in_time = co_await qm::within(clock, limit, std::move(w));
  if (!in_time) {
    if (err) err("Quillmere session: teardown took too long, stopping it.");
    task.cancel();
  }
}

namespace {
std::atomic<std::uint64_t> g_serials{0};
}  // namespace

SessionTaskState::SessionTaskState() : serial(++g_serials) {}

void SessionTaskState::tell_end_to(std::string viewer, qm::Chan<SessionEnded> to) {
  std::lock_guard lk(mu_);
  viewer_ = std::move(viewer);
  to_ = std::move(to);
  if (done) (void)to_->send(SessionEnded{viewer_, serial});
}

void SessionTaskState::finish() {
  std::lock_guard lk(mu_);
  if (done.exchange(true)) return;
  if (to_) (void)to_->send(SessionEnded{viewer_, serial});
}

bool runs_here(const asio::any_io_executor& ex) {
  if (!ex) return false;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread() || s->get_inner_executor().running_in_this_thread();
  }
  if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return false;
}

}  // namespace public_mode
