#pragma once
// Channels between tasks and threads. All are safe to use from any thread.
//   Chan<T>      unbounded (send never waits) or bounded (async_send waits)
//   OneShot<T>   one value, then closed
//   Broadcast<T> every subscriber gets every value sent after it subscribed
// A receive on a closed channel still drains what was sent before the close,
// then gives std::nullopt. Waits take part in Asio per-operation cancellation,
// so a receive works inside awaitable operators (`ch.recv() || timer`), and a
// cancelled receive takes nothing out of the channel.
//
// Asio's experimental channel is not used: in Boost 1.81 a cancelled receive
// leaves a buffered channel refusing every later send.
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/asio.hpp"

namespace qm {

namespace detail {

// A type-erased, move-only completion. (asio::any_completion_handler is not
// used: in Boost 1.81 moving one wraps it again without end.)
template <class... A>
struct Completion {
  virtual ~Completion() = default;
  virtual void post(A... args) = 0;
};

// Hands a completion to the handler's own executor, never inline, so no lock
// of ours is held while user code runs.
template <class H, class... A>
void complete_later(H h, A... args) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
}

template <class H, class... A>
struct CompletionOf final : Completion<A...> {
  H h;
  explicit CompletionOf(H&& x) : h(std::move(x)) {}
  void post(A... args) override { complete_later(std::move(h), std::move(args)...); }
};

template <class... A>
struct Waiter {
  std::unique_ptr<Completion<A...>> handler;
  bool pending = true;
};

template <class W, class... A>
void complete_waiter(W& w, A... args) {
  w.handler->post(std::move(args)...);
}

template <class H, class... A>
std::unique_ptr<Completion<A...>> erase(H&& h) {
  return std::make_unique<CompletionOf<std::decay_t<H>, A...>>(std::move(h));
}

}  // namespace detail

template <class T>
class Chan {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit Chan(asio::any_io_executor ex, std::size_t capacity = unbounded)
      : st_(std::make_shared<State>()) {
    (void)ex;
    st_->cap = capacity == 0 ? 1 : capacity;
  }

  // Non-waiting send; false when the channel is closed or (bounded) full.
  bool send(T v) const {
    std::unique_lock lk(st_->mu);
    if (st_->closed) return false;
    if (auto w = take_receiver(*st_)) {
      lk.unlock();
      detail::complete_waiter(*w, std::optional<T>(std::move(v)));
      return true;
    }
    if (st_->q.size() >= st_->cap) return false;
    st_->q.push_back(std::move(v));
    auto rs = take_readies(*st_);
    lk.unlock();
    for (auto& w : rs) detail::complete_waiter(*w, true);
    return true;
  }

  // Waits for room in a bounded channel; false when it was closed (or the
  // wait cancelled) before the value went in.
  Task<bool> async_send(T v) const {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [st = st_, v = std::move(v)](auto handler) mutable {
          std::unique_lock lk(st->mu);
          if (st->closed) {
            lk.unlock();
            detail::complete_later(std::move(handler), false);
            return;
          }
          if (auto w = take_receiver(*st)) {
            lk.unlock();
            detail::complete_waiter(*w, std::optional<T>(std::move(v)));
            detail::complete_later(std::move(handler), true);
            return;
          }
          if (st->q.size() < st->cap) {
            st->q.push_back(std::move(v));
            auto rs = take_readies(*st);
            lk.unlock();
            for (auto& w : rs) detail::complete_waiter(*w, true);
            detail::complete_later(std::move(handler), true);
            return;
          }
          auto w = std::make_shared<SendWaiter>();
          w->value = std::move(v);
          arm_cancel(handler, st, w, &State::senders, false);
          w->handler = detail::erase<decltype(handler), bool>(std::move(handler));
          st->senders.push_back(w);
        },
        asio::use_awaitable);
  }

  Task<std::optional<T>> recv() const {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [st = st_](auto handler) {
          std::unique_lock lk(st->mu);
          if (!st->q.empty()) {
            std::optional<T> v(std::move(st->q.front()));
            st->q.pop_front();
            auto s = admit_sender(*st);
            lk.unlock();
            if (s) detail::complete_waiter(*s, true);
            detail::complete_later(std::move(handler), std::move(v));
            return;
          }
          if (st->closed) {
            lk.unlock();
            detail::complete_later(std::move(handler), std::optional<T>());
            return;
          }
          auto w = std::make_shared<RecvWaiter>();
          arm_cancel(handler, st, w, &State::receivers, std::optional<T>());
          w->handler = detail::erase<decltype(handler), std::optional<T>>(std::move(handler));
          st->receivers.push_back(w);
        },
        asio::use_awaitable);
  }

  // Waits until a value is buffered (true) or the channel is closed and
  // drained (false), taking nothing. Unlike recv() it is safe as a losing
  // branch of `a || b`: a recv() that completes there loses its value.
  Task<bool> ready() const {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [st = st_](auto handler) {
          std::unique_lock lk(st->mu);
          if (!st->q.empty() || st->closed) {
            bool has = !st->q.empty();
            lk.unlock();
            detail::complete_later(std::move(handler), has);
            return;
          }
          auto w = std::make_shared<ReadyWaiter>();
          arm_cancel(handler, st, w, &State::readies, false);
          w->handler = detail::erase<decltype(handler), bool>(std::move(handler));
          st->readies.push_back(w);
        },
        asio::use_awaitable);
  }

  // Non-waiting receive of a value already buffered.
  std::optional<T> try_recv() const {
    std::unique_lock lk(st_->mu);
    if (st_->q.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->q.front()));
    st_->q.pop_front();
    auto s = admit_sender(*st_);
    lk.unlock();
    if (s) detail::complete_waiter(*s, true);
    return v;
  }

  // Refuses further sends; receivers drain what is buffered, then get nullopt.
  void close() const {
    std::vector<std::shared_ptr<RecvWaiter>> rs;
    std::vector<std::shared_ptr<SendWaiter>> ss;
    std::vector<std::shared_ptr<ReadyWaiter>> ss2;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      for (auto& w : st_->receivers) w->pending = false, rs.push_back(w);
      for (auto& w : st_->senders) w->pending = false, ss.push_back(w);
      for (auto& w : st_->readies) w->pending = false, ss2.push_back(w);
      st_->receivers.clear();
      st_->senders.clear();
      st_->readies.clear();
    }
    for (auto& w : ss2) detail::complete_waiter(*w, false);
    for (auto& w : rs) detail::complete_waiter(*w, std::optional<T>());
    for (auto& w : ss) detail::complete_waiter(*w, false);
  }

  bool is_open() const {
    std::lock_guard lk(st_->mu);
    return !st_->closed;
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->q.size();
  }

 private:
  struct RecvWaiter : detail::Waiter<std::optional<T>> {};
  struct ReadyWaiter : detail::Waiter<bool> {};
  struct SendWaiter : detail::Waiter<bool> {
    std::optional<T> value;
  };
  struct State {
    std::mutex mu;
    std::deque<T> q;
    std::size_t cap = unbounded;
    bool closed = false;
    std::list<std::shared_ptr<RecvWaiter>> receivers;
    std::list<std::shared_ptr<SendWaiter>> senders;
    std::list<std::shared_ptr<ReadyWaiter>> readies;
  };

  // Wakes every ready() waiter; called with the lock held, completes later.
  static std::vector<std::shared_ptr<ReadyWaiter>> take_readies(State& st) {
    std::vector<std::shared_ptr<ReadyWaiter>> out(st.readies.begin(), st.readies.end());
    for (auto& w : out) w->pending = false;
    st.readies.clear();
    return out;
  }

  static std::shared_ptr<RecvWaiter> take_receiver(State& st) {
    if (st.receivers.empty()) return nullptr;
    auto w = st.receivers.front();
    st.receivers.pop_front();
    w->pending = false;
    return w;
  }

  // Moves the first waiting sender's value into the freed slot.
  static std::shared_ptr<SendWaiter> admit_sender(State& st) {
    if (st.senders.empty() || st.q.size() >= st.cap) return nullptr;
    auto w = st.senders.front();
    st.senders.pop_front();
    w->pending = false;
    st.q.push_back(std::move(*w->value));
    return w;
  }

  // The cancel handler holds only weak references and never touches the slot
  // again, so it is harmless when it fires after the wait has completed.
  template <class H, class W, class List, class R>
  static void arm_cancel(H& handler, const std::shared_ptr<State>& st, const std::shared_ptr<W>& w, List State::*list,
                         R cancelled_result) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([ws = std::weak_ptr<State>(st), ww = std::weak_ptr<W>(w), list, cancelled_result](
                    asio::cancellation_type) mutable {
      auto s = ws.lock();
      auto x = ww.lock();
      if (!s || !x) return;
      std::unique_lock lk(s->mu);
      if (!x->pending) return;
      x->pending = false;
      (s.get()->*list).remove(x);
      lk.unlock();
      detail::complete_waiter(*x, std::move(cancelled_result));
    });
  }

  std::shared_ptr<State> st_;
};

template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : ch_(ex, 1) {}
  // Only the first value is kept.
  bool send(T v) const {
    bool sent = ch_.send(std::move(v));
    ch_.close();
    return sent;
  }
  Task<std::optional<T>> recv() const { return ch_.recv(); }
  void close() const { ch_.close(); }

 private:
  Chan<T> ch_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(asio::any_io_executor ex) : ex_(ex), state_(std::make_shared<State>()) {}

  Chan<T> subscribe() const {
    Chan<T> c(ex_);
    std::lock_guard lk(state_->mu);
    if (state_->closed) c.close();
    else state_->subs.push_back(c);
    return c;
  }

  // Delivers to every open subscriber; gives how many got it.
  std::size_t send(const T& v) const {
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    std::erase_if(state_->subs, [](const Chan<T>& c) { return !c.is_open(); });
    for (auto& c : state_->subs) n += c.send(v) ? 1 : 0;
    return n;
  }

  void close() const {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    for (auto& c : state_->subs) c.close();
    state_->subs.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Chan<T>> subs;
    bool closed = false;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace qm
