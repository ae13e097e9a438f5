#pragma once
// Bounded real-time waits for tests: a task run to its end from the test's
// thread, and a condition that nothing signals.
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/asio.hpp"

namespace test_support {

// Runs `t` on `ex` and waits for it; none when `limit` came first.
template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> run_sync(qm::asio::any_io_executor ex, qm::Task<T> t,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto f = qm::asio::co_spawn(ex, std::move(t), qm::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The same for a task without a value: whether it ended within `limit`.
inline bool run_sync(qm::asio::any_io_executor ex, qm::Task<void> t,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto f = qm::asio::co_spawn(ex, std::move(t), qm::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return false;
  f.get();
  return true;
}

// Polls `pred` every `every` until it holds or `limit` has passed.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace test_support
