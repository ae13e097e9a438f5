#pragma once
#include <chrono>
#include <thread>

namespace notices_test {
using namespace std::chrono_literals;

// Polls `pred` for up to `limit`.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}
}  // namespace notices_test
