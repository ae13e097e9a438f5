#include "src/session/teardown.hpp"

#include <exception>

#include "base/detached_thread.hpp"
#include "base/runtime.hpp"
#include "platform/desktop.hpp"
#include "platform/process_counters.hpp"
#include "src/session/env.hpp"

namespace peer {

namespace asio = qm::asio;
using namespace std::chrono_literals;

namespace {

bool in_runtime(const asio::any_io_executor& ex) {
  if (!ex) return false;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return false;
}

void err(std::string_view l) {
  auto& f = session_env().err_line;
  if (f) f(l);
}

std::atomic<std::size_t> g_session_work{0};

qm::Task<void> close_watch(std::vector<Cleanup> list, std::function<qm::Task<void>()> closer, qm::Chan<char> done) {
  SessionWork work;
  // The joins run on the blocking pool while the peer closes.
  auto ex = co_await asio::this_coro::executor;
  qm::Chan<char> joined(ex);
  qm::post_blocking(ex, [list = std::move(list), joined]() mutable {
    run_teardown_list(std::move(list));
    joined.close();
  });
  if (closer) {
    auto& clock = *session_env().clock;
    auto op = closer();
    bool in_time = co_await qm::within(clock, 3s, std::move(op));
    if (!in_time) err("Quillmere session: the peer did not close in time.");
  }
  (void)co_await joined.recv();
  auto c = platform::process_counters();
  err("Quillmere process after a viewer session: handles " + std::to_string(c.handles) + ", threads " +
      std::to_string(c.threads) + ", gdi objects " + std::to_string(c.gdi_objects) + ", user objects " +
      std::to_string(c.user_objects));
  done.close();
}

}  // namespace

void stop_stream(StreamSlots& s, int n) {
  auto& slot = s.slot(n);
  {
    std::lock_guard lk(slot.stop_mu);
    if (auto f = std::move(slot.stop)) f->store(true);
    slot.stop.reset();
  }
  std::lock_guard lk(slot.thread_mu);
  if (auto t = std::move(slot.thread)) {
    slot.thread.reset();
    if (t->joinable()) t->join();
  }
}

void close_streams(StreamSlots& s) {
  s.closed.exchange(true);
  stop_stream(s, 1);
  stop_stream(s, 2);
}

Cleanup join_thread_cleanup(std::thread t) {
  auto held = std::make_shared<std::thread>(std::move(t));
  return [held] {
    if (held->joinable()) held->join();
  };
}

qm::Task<void> CloseWatch::wait() const { (void)co_await done.recv(); }

void run_teardown_list(std::vector<Cleanup> list) {
  for (auto& cb : list) {
    try {
      if (cb) cb();
    } catch (...) {
      // How a thread ended is not reported.
    }
    cb = nullptr;
  }
}

std::optional<CloseWatch> drop_session(SessionTeardown& t) {
  if (t.session_stop) t.session_stop->store(true);
  if (t.sound_on) t.sound_on->store(false);
  if (t.input) t.input->stop();
  if (auto c = std::exchange(t.cancel_task, nullptr)) c();
  auto list = std::exchange(t.callbacks, {});
  auto closer = std::exchange(t.closer, nullptr);
  if (list.empty() && !closer) return std::nullopt;
  if (in_runtime(t.executor)) {
    CloseWatch w{qm::Chan<char>(t.executor)};
    asio::co_spawn(t.executor, close_watch(std::move(list), std::move(closer), w.done), asio::detached);
    return w;
  }
  closer = nullptr;
  auto started = qm::start_detached([list = std::move(list), work = SessionWork()]() mutable {
    try {
      platform::desktop::name_this_thread(u"vell-teardown");
      run_teardown_list(std::move(list));
    } catch (...) {
    }
  });
  if (!started) err("Quillmere session: the teardown thread did not start; stop flags are set.");
  return std::nullopt;
}

SessionWork::SessionWork() { g_session_work.fetch_add(1); }

SessionWork::~SessionWork() {
  if (held_) g_session_work.fetch_sub(1);
}

std::size_t session_work_count() { return g_session_work.load(); }

SessionTeardown::~SessionTeardown() {
  try {
    (void)drop_session(*this);
  } catch (...) {
  }
}

}  // namespace peer
