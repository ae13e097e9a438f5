#pragma once
// The one async runtime: a pool of worker threads sharing an io_context, a
// separate pool for blocking jobs, and a block-on for the main thread.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"

namespace qm {

// The process-wide pool for blocking work (UI Automation, file access,
// elevation...). Created on first use, never destroyed: a job may still run
// while the process ends.
asio::thread_pool& blocking_pool();

namespace detail {
struct Lifeline;
}

// A claim on the runtime that `ex` belongs to: while it is held, the
// runtime's shutdown waits (up to its limit) and its io_context is not
// freed, so a job off the workers can still hand a completion, or drop a
// copy of an executor, safely. Empty for an executor of no runtime.
class RuntimeHold {
 public:
  RuntimeHold() = default;
  explicit RuntimeHold(const asio::any_io_executor& ex);
  RuntimeHold(RuntimeHold&& o) noexcept : line_(std::move(o.line_)) {}
  RuntimeHold& operator=(RuntimeHold&& o) noexcept;
  RuntimeHold(const RuntimeHold&) = delete;
  RuntimeHold& operator=(const RuntimeHold&) = delete;
  ~RuntimeHold() { release(); }
  void release();
  explicit operator bool() const { return line_ != nullptr; }

 private:
  std::shared_ptr<detail::Lifeline> line_;
};

// Posts `job` to the blocking pool with a hold on the runtime of `ex`, kept
// until the job and everything it captured are gone.
template <class F>
void post_blocking(const asio::any_io_executor& ex, F job) {
  asio::post(blocking_pool(), [job = std::move(job), hold = RuntimeHold(ex)]() mutable {
    {
      F run = std::move(job);
      run();
    }
    hold.release();
  });
}

namespace detail {
template <class R>
struct BlockingOut {
  std::optional<R> value;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
};
template <>
struct BlockingOut<void> {
  std::exception_ptr error;
  std::atomic<bool> finished{false};
};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor;
// an exception of `f` comes out of the co_await. The job is named before it
// is posted: GCC 12 destroys the captures of a closure built inside a
// co_await expression twice.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<detail::BlockingOut<R>>();
  Chan<char> done(ex);
  auto job = [f = std::move(f), out, done]() mutable {
    try {
      if constexpr (std::is_void_v<R>) f();
      else out->value.emplace(f());
    } catch (...) {
      out->error = std::current_exception();
    }
    out->finished = true;
    done.close();
  };
  post_blocking(ex, std::move(job));
  (void)co_await done.recv();
  // A wait cancelled before the job finished ends as a cancelled operation;
  // the job runs on by itself.
  if (!out->finished) throw boost::system::system_error(asio::error::operation_aborted);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

class Runtime {
 public:
  // How long the shutdown waits for blocking jobs that hold the runtime.
  static constexpr std::chrono::milliseconds JOB_LIMIT{3000};

  // workers == 0 picks the machine's core count.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand on the workers for each caller. Coroutines must run on a
  // strand here: the awaitable operators (`a || b`) emit cancellation into
  // the losing branch, and on an unstranded multi-threaded io_context that
  // races with the branch completing on another worker. Everything spawned
  // from a task with its own executor shares that task's strand.
  asio::any_io_executor executor() { return asio::make_strand(*io_); }
  asio::io_context& io() { return *io_; }

  // Starts a detached task on the workers. An exception that escapes it is
  // written to standard error instead of ending the process.
  void spawn(Task<void> t);

  // Runs `t` to its end on the workers while the calling thread waits.
  template <class T>
  T block_on(Task<T> t) {
    auto fut = asio::co_spawn(executor(), std::move(t), asio::use_future);
    return fut.get();
  }

  // Waits up to `job_limit` for the blocking jobs that hold the runtime
  // (the workers keep running meanwhile, so the jobs' completions are
  // delivered), then stops the workers; tasks still running are abandoned.
  void shutdown(std::chrono::milliseconds job_limit = JOB_LIMIT);

  // Holds on the runtime not yet released (for tests).
  std::size_t holds() const;

 private:
  explicit Runtime(unsigned workers);
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<detail::Lifeline> line_;
};

}  // namespace qm
