#pragma once
// Runs a job on the blocking pool and waits for it without holding a worker.
// (qm::run_blocking with a capturing lambda lost a reference under GCC 12:
// the lambda's captures were destroyed twice.)
#include <functional>
#include <memory>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace peer {

inline qm::Task<void> on_blocking_pool(std::shared_ptr<std::function<void()>> job) {
  qm::Chan<char> done(qm::asio::any_io_executor{});
  qm::asio::post(qm::blocking_pool(), [job, done] {
    try {
      (*job)();
    } catch (...) {
      // A blocking job never takes the process down.
    }
    done.close();
  });
  (void)co_await done.recv();
}

}  // namespace peer
