#include "base/mono_wait.hpp"

#include <cerrno>
#include <ctime>

namespace qm {

namespace {

timespec as_timespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  // A year is as good as forever here, and keeps tv_sec far from overflow.
  constexpr std::chrono::nanoseconds most = std::chrono::hours(24 * 365);
  if (d > most) d = most;
  timespec t{};
  t.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return t;
}

}  // namespace

MonoCondition::MonoCondition() {
#ifdef _WIN32
  pthread_cond_init(&cv_, nullptr);
#else
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&cv_, &a);
  pthread_condattr_destroy(&a);
#endif
}

MonoCondition::~MonoCondition() { pthread_cond_destroy(&cv_); }

void MonoCondition::notify_one() noexcept { pthread_cond_signal(&cv_); }

void MonoCondition::notify_all() noexcept { pthread_cond_broadcast(&cv_); }

void MonoCondition::wait(std::unique_lock<std::mutex>& lk) { pthread_cond_wait(&cv_, lk.mutex()->native_handle()); }

void MonoCondition::wait_for(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds limit) {
  const timespec rel = as_timespec(limit);
#ifdef _WIN32
  // winpthreads waits a relative time in milliseconds, on no clock of the day.
  pthread_cond_timedwait_relative_np(&cv_, lk.mutex()->native_handle(), &rel);
#else
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  due.tv_sec += rel.tv_sec;
  due.tv_nsec += rel.tv_nsec;
  if (due.tv_nsec >= 1'000'000'000) {
    due.tv_sec += 1;
    due.tv_nsec -= 1'000'000'000;
  }
  pthread_cond_timedwait(&cv_, lk.mutex()->native_handle(), &due);
#endif
}

void mono_sleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec rel = as_timespec(d);
#ifdef _WIN32
  pthread_delay_np(&rel);
#else
  timespec left{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rel, &left) == EINTR) rel = left;
#endif
}

}  // namespace qm
