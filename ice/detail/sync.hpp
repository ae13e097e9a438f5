#pragma once
// Small waiting primitives the agent's tasks share: a wait group, an
// atomically swappable shared cell and a two-channel notice pair with a
// shared wake-up (the lock they hold across awaits is base's FifoLock). All are safe from any thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/fifo_lock.hpp"

namespace ice {

// `a || b` over awaitables, as in the rest of the project.
using namespace boost::asio::experimental::awaitable_operators;

// Completes wait() once every worker handed out has been released.
class WaitGroup {
 public:
  WaitGroup() : done_(qm::asio::any_io_executor{}), inner_(std::make_shared<Inner>(done_)) {}
  std::shared_ptr<void> worker() const { return inner_; }
  qm::Task<void> wait() {
    inner_.reset();
    co_await done_.recv();
  }

 private:
  struct Inner {
    qm::Chan<char> done;
    explicit Inner(qm::Chan<char> d) : done(std::move(d)) {}
    ~Inner() { done.close(); }
  };
  qm::Chan<char> done_;
  std::shared_ptr<Inner> inner_;
};

// An optional shared value that readers load without a lock of their own.
template <class T>
class AtomicCell {
 public:
  std::shared_ptr<T> load() const { return v_.load(); }
  void store(std::shared_ptr<T> p) { v_.store(std::move(p)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) { return v_.exchange(std::move(p)); }

 private:
  std::atomic<std::shared_ptr<T>> v_;
};

// A one-item channel whose "sender" can be dropped (which ends it for the
// receiver once the queued item is taken), and whose receiver can wait on
// several of them at once without ever losing an item: readiness is
// signalled on a shared wake channel and items are only taken by try_recv.
template <class T>
class NoticeChan {
 public:
  NoticeChan(qm::Chan<char> wake) : ch_(qm::asio::any_io_executor{}, 1), wake_(std::move(wake)) {}

  // Waits for room; false when the channel was closed.
  qm::Task<bool> send(T v) const {
    bool ok = co_await ch_.async_send(std::move(v));
    wake_.send(1);
    co_return ok;
  }
  std::optional<T> try_recv() const { return ch_.try_recv(); }
  void close() const {
    ch_.close();
    wake_.send(1);
  }
  // Ended: closed and drained.
  bool ended() const { return !ch_.is_open() && ch_.size() == 0; }

 private:
  qm::Chan<T> ch_;
  qm::Chan<char> wake_;
};

}  // namespace ice
