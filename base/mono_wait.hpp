#pragma once
// Timed waits measured on the monotonic clock alone. In the Windows build a
// std::condition_variable timed wait turns its deadline into a wall-clock
// time for the thread library, and a step of the wall clock while that is
// done stretches the wait by the step (an hour back: an hour longer); these
// waits never read the wall clock.
#include <pthread.h>

#include <chrono>
#include <mutex>

namespace qm {

// A condition variable for std::mutex whose timed waits are relative on
// Windows and against CLOCK_MONOTONIC elsewhere. Waits may wake early.
class MonoCondition {
 public:
  MonoCondition();
  ~MonoCondition();
  MonoCondition(const MonoCondition&) = delete;
  MonoCondition& operator=(const MonoCondition&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;
  void wait(std::unique_lock<std::mutex>& lk);
  // At most `limit`.
  void wait_for(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds limit);
  // Until `pred` holds or `limit` has passed; gives `pred()`.
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return pred();
      wait_for(lk, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    return true;
  }

 private:
  pthread_cond_t cv_;
};

// Sleeps `d`, measured on the monotonic clock.
void mono_sleep(std::chrono::nanoseconds d);

}  // namespace qm
