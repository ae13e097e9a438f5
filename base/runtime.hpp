#pragma once
// The one async runtime: a pool of worker threads sharing an io_context, a
// separate pool for blocking jobs, and a block-on for the main thread.
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace qm {

// The process-wide pool for blocking work (UI Automation, file access,
// elevation...). Created on first use.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// The job is named before the co_await: GCC 12 destroys the captures of a
// closure built inside a co_await expression twice.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto job = [f = std::move(f)]() mutable -> Task<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  } else {
    auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
    co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  }
}

class Runtime {
 public:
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
  asio::any_io_executor executor() { return asio::make_strand(io_); }
  asio::io_context& io() { return io_; }

  // Starts a detached task on the workers. An exception that escapes it is
  // written to standard error instead of ending the process.
  void spawn(Task<void> t);

  // Runs `t` to its end on the workers while the calling thread waits.
  template <class T>
  T block_on(Task<T> t) {
    auto fut = asio::co_spawn(executor(), std::move(t), asio::use_future);
    return fut.get();
  }

  // Stops the workers; tasks still running are abandoned.
  void shutdown();

 private:
  explicit Runtime(unsigned workers);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace qm
