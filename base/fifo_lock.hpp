#pragma once
// An asynchronous lock with one holder whose waiters are served in the order
// they asked. A wait that is cancelled leaves the queue; a hand-over that
// meets a waiter which is already gone passes on to the next one, so the lock
// is never lost. It may be held across an await: waiters suspend instead of
// blocking a worker thread.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/channel.hpp"

namespace qm {

class FifoLock {
  struct Waiter {
    explicit Waiter(qm::asio::any_io_executor ex) : turn(ex, 1) {}
    qm::Chan<int> turn;
  };
  struct State {
    std::mutex mu;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> queue;
  };

 public:
  FifoLock() : st_(std::make_shared<State>()) {}

  // Holds the lock while it lives; an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::exchange(o.st_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    explicit operator bool() const { return st_ != nullptr; }
    void unlock() {
      if (auto s = std::exchange(st_, nullptr)) hand_over(s);
    }

   private:
    friend class FifoLock;
    explicit Guard(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
  };

  // Waits for the lock. When the wait is cancelled the result is an empty
  // guard.
  qm::Task<Guard> lock() {
    {
      std::lock_guard lk(st_->mu);
      if (!st_->held) {
        st_->held = true;
        co_return Guard(st_);
      }
    }
    auto ex = co_await qm::asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lk(st_->mu);
      if (!st_->held) {
        st_->held = true;
        co_return Guard(st_);
      }
      st_->queue.push_back(w);
    }
    // Leaves the queue if the wait ends without the turn (also when the
    // coroutine is dropped); a turn that came in the meantime is passed on.
    struct Leave {
      std::shared_ptr<State> st;
      std::shared_ptr<Waiter> w;
      bool got = false;
      ~Leave() {
        if (got) return;
        w->turn.close();
        {
          std::lock_guard lk(st->mu);
          std::erase(st->queue, w);
        }
        if (w->turn.try_recv()) hand_over(st);
      }
    } leave{st_, w};
    auto t = co_await w->turn.recv();
    if (!t) co_return Guard();
    leave.got = true;
    co_return Guard(st_);
  }

  // How many wait for it.
  std::size_t waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

  // True while some task holds the lock.
  bool held() const {
    std::lock_guard lk(st_->mu);
    return st_->held;
  }

 private:
  static void hand_over(const std::shared_ptr<State>& st) {
    for (;;) {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lk(st->mu);
        if (st->queue.empty()) {
          st->held = false;
          return;
        }
        next = st->queue.front();
        st->queue.pop_front();
      }
      if (next->turn.send(1)) return;
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace qm
