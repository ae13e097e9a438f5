#pragma once
// A single outcome that one side gives and a task awaits with a deadline.
//
// The deadline is a timer whose handler gives the timeout value through the
// same door, so the waiter has exactly one completion. (Racing two waits
// with `||` on the multi-threaded runtime is avoided on purpose: Asio's
// cancellation slot is not safe when the two branches finish on different
// threads at the same moment.) A waiting task is not cancelled from outside;
// it ends at the outcome or at its deadline.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace rtc::detail {

template <class T>
class Outcome : public std::enable_shared_from_this<Outcome<T>> {
 public:
  // The first value given wins; false when one was given before.
  bool give(T v) {
    std::unique_ptr<qm::detail::Completion<T>> w;
    {
      std::lock_guard lk(mu_);
      if (given_) return false;
      given_ = true;
      if (waiter_) w = std::move(waiter_);
      else value_ = std::move(v);
    }
    if (w) w->post(std::move(v));
    return true;
  }

  // The value, when it was given and nobody waits for it.
  std::optional<T> peek() {
    std::lock_guard lk(mu_);
    return value_;
  }

  qm::Task<T> wait(std::chrono::steady_clock::duration limit, T on_timeout) {
    auto self = this->shared_from_this();
    auto ex = co_await qm::asio::this_coro::executor;
    qm::asio::steady_timer timer(ex, limit);
    arm(self, timer, std::move(on_timeout));
    T r = co_await receive(self);
    timer.cancel();
    co_return r;
  }

 private:
  // Plain functions, not lambdas inside the coroutine: GCC 12 mishandles
  // copies captured by a lambda in a coroutine body.
  static void arm(std::shared_ptr<Outcome> self, qm::asio::steady_timer& timer, T on_timeout) {
    timer.async_wait([self = std::move(self), v = std::move(on_timeout)](qm::error_code ec) mutable {
      if (!ec) self->give(std::move(v));
    });
  }
  static auto receive(std::shared_ptr<Outcome> self) {
    return qm::asio::async_initiate<decltype(qm::asio::use_awaitable), void(T)>(
        [self = std::move(self)](auto handler) {
          std::unique_lock lk(self->mu_);
          if (self->value_) {
            T v = std::move(*self->value_);
            self->value_.reset();
            lk.unlock();
            qm::detail::complete_later(std::move(handler), std::move(v));
            return;
          }
          self->waiter_ = qm::detail::erase<decltype(handler), T>(std::move(handler));
        },
        qm::asio::use_awaitable);
  }

  std::mutex mu_;
  bool given_ = false;
  std::optional<T> value_;
  std::unique_ptr<qm::detail::Completion<T>> waiter_;
};

}  // namespace rtc::detail
