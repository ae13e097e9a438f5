#pragma once
// Runs a job on the blocking pool and waits for it without holding a worker.
// The job holds the session's runtime until it has handed its completion
// over, so a runtime that ends meanwhile waits for it (or, past its limit,
// keeps its io_context for the late completion).
#include <functional>
#include <memory>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace peer {

inline qm::Task<void> on_blocking_pool(std::shared_ptr<std::function<void()>> job) {
  auto ex = co_await qm::asio::this_coro::executor;
  qm::Chan<char> done(ex);
  qm::post_blocking(ex, [job = std::move(job), done]() mutable {
    try {
      (*job)();
    } catch (...) {
      // A blocking job never takes the process down.
    }
    // What the job captured goes before the waiter is woken.
    job.reset();
    done.close();
  });
  (void)co_await done.recv();
}

}  // namespace peer
