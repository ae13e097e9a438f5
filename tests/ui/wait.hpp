#pragma once
#include <chrono>

#include "tests/support/waits.hpp"

namespace notices_test {
using namespace std::chrono_literals;

// The windows' tests wait 5 s at most for what a window thread does.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = 5s) {
  return test_support::wait_until(pred, limit, 2ms);
}
}  // namespace notices_test
