#pragma once
// Time for every rule that depends on it. Production code takes a Clock& so
// tests can drive time by hand (ManualClock) instead of sleeping.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/asio.hpp"

namespace qm {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  using Dur = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Mono now() const = 0;
  virtual Wall wall() const = 0;
  // Completes at `due`, or early when the wait is cancelled (for example by
  // the losing side of an awaitable `||`).
  virtual Task<void> sleep_until(Mono due) = 0;

  Task<void> sleep_for(Dur d) { return sleep_until(now() + d); }
  std::int64_t wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  }
};

// The machine's clocks.
Clock& real_clock();

// A clock that moves only when a test calls advance(); sleepers whose time has
// come are woken in the same call.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Mono now() const override;
  Wall wall() const override;
  Task<void> sleep_until(Mono due) override;
  void advance(Dur d);
  void set_wall(Wall w);
  std::size_t sleepers() const;
  // How many sleeps have begun so far; with sleeping_after a caller tells a
  // sleep it expects from others that come and go on the same clock.
  std::uint64_t sleeps_begun() const;
  // Whether a sleep that began after the first `begun` ones waits until `due`.
  bool sleeping_after(std::uint64_t begun, Mono due) const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  std::uint64_t begun_ = 0;
  Mono mono_;
  Wall wall_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

// Runs `op` with a time limit; std::nullopt when the limit came first (the
// operation is cancelled then).
template <class T>
Task<std::optional<T>> within(Clock& clock, Clock::Dur limit, Task<T> op) {
  auto r = co_await (std::move(op) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The void form: true when the operation finished in time.
inline Task<bool> within(Clock& clock, Clock::Dur limit, Task<void> op) {
  auto r = co_await (std::move(op) || clock.sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace qm
