#pragma once
// A deadline for one network wait at a time. When it passes, `on_expire`
// runs (typically closing the socket, which ends the pending operation on
// every platform, unlike per-operation cancellation). The owner and the timer
// must share one strand; disarming, or destroying the owner, makes a handler
// that is already queued do nothing.
#include <chrono>
#include <functional>
#include <memory>

#include "base/asio.hpp"

namespace public_mode {

namespace asio = boost::asio;

class NetDeadline {
 public:
  explicit NetDeadline(asio::any_io_executor ex) : timer_(ex), st_(std::make_shared<State>()) {}
  ~NetDeadline() { disarm(); }
  NetDeadline(const NetDeadline&) = delete;
  NetDeadline& operator=(const NetDeadline&) = delete;

  void arm(std::chrono::steady_clock::duration d, std::function<void()> on_expire) {
    st_->armed = true;
    std::uint64_t gen = ++st_->gen;
    timer_.expires_after(d);
    timer_.async_wait([st = st_, gen, f = std::move(on_expire)](const qm::error_code& ec) {
      if (ec || !st->armed || st->gen != gen) return;
      st->armed = false;
      st->fired = true;
      f();
    });
  }
  void disarm() {
    st_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return st_->fired; }

 private:
  struct State {
    bool armed = false;
    bool fired = false;
    std::uint64_t gen = 0;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

}  // namespace public_mode
