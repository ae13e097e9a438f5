#pragma once
// A wake notice: notify() stores one wake-up (several merge into one), the
// next wait or take consumes it. Safe from any thread; a wait takes part in
// cancellation, so it can lose an awaitable `||` without losing the wake-up.
#include "base/channel.hpp"

namespace peer {

class Notice {
 public:
  Notice() : ch_(qm::asio::any_io_executor{}, 1) {}
  void notify() const { (void)ch_.send(0); }
  // Takes the stored wake-up, if any, without waiting.
  bool try_take() const { return ch_.try_recv().has_value(); }
  // Completes once a wake-up is stored; takes nothing.
  qm::Task<bool> ready() const { return ch_.ready(); }
  bool pending() const { return ch_.size() > 0; }

 private:
  qm::Chan<char> ch_;
};

}  // namespace peer
