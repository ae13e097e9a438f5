#include "base/clock.hpp"

#include <algorithm>

namespace qm {
namespace {

class RealClock final : public Clock {
 public:
  Mono now() const override { return std::chrono::steady_clock::now(); }
  Wall wall() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(Mono due) override {
    asio::steady_timer t(co_await asio::this_coro::executor, due);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock c;
  return c;
}

// A sleeper waits on a one-slot channel rather than a timer: the channel may be
// signalled from any thread, before or after the wait begins.
struct ManualClock::Sleeper {
  Mono due;
  std::uint64_t number = 0;
  asio::experimental::concurrent_channel<void(error_code)> wake;
  Sleeper(asio::any_io_executor ex, Mono d) : due(d), wake(ex, 1) {}
};

ManualClock::ManualClock() : mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
                             wall_(std::chrono::system_clock::now()) {}

Clock::Mono ManualClock::now() const {
  std::lock_guard lk(mu_);
  return mono_;
}

Clock::Wall ManualClock::wall() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Task<void> ManualClock::sleep_until(Mono due) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Sleeper>(ex, due);
  {
    std::lock_guard lk(mu_);
    if (due <= mono_) co_return;
    s->number = ++begun_;
    sleepers_.push_back(s);
  }
  co_await s->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(mu_);
  sleepers_.remove(s);
}

void ManualClock::advance(Dur d) {
  std::lock_guard lk(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<Wall::duration>(d);
  // A woken sleeper leaves the list at once, not when it next runs, so that
  // sleepers() counts only those still waiting.
  sleepers_.remove_if([&](const std::shared_ptr<Sleeper>& s) {
    if (s->due > mono_) return false;
    s->wake.try_send(error_code{});
    return true;
  });
}

void ManualClock::set_wall(Wall w) {
  std::lock_guard lk(mu_);
  wall_ = w;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

std::uint64_t ManualClock::sleeps_begun() const {
  std::lock_guard lk(mu_);
  return begun_;
}

bool ManualClock::sleeping_after(std::uint64_t begun, Mono due) const {
  std::lock_guard lk(mu_);
  return std::any_of(sleepers_.begin(), sleepers_.end(),
                     [&](const std::shared_ptr<Sleeper>& s) { return s->number > begun && s->due == due; });
}

}  // namespace qm
