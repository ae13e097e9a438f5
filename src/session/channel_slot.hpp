#pragma once
// The data channel the viewer opened last. The dispatcher answers each
// request on the channel it came in on; the status pushes go out on the
// newest one, and start again (the capabilities first) when its serial moves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace peer {

// The sending side of one data channel, as the session uses it. The WebRTC
// layer's channels and the tests' scripted ones both look like this.
class TextChannel {
 public:
  virtual ~TextChannel() = default;
  // Fails once the channel is closing or closed; may wait while the
  // transport's send buffer is full.
  virtual qm::Task<qm::Result<void>> send_text(std::string text) = 0;
  virtual bool is_open() const = 0;
};

class ChannelSlot {
 public:
  struct Current {
    std::shared_ptr<TextChannel> channel;  // null until the viewer opens one
    std::uint64_t serial = 0;              // 0 until then; +1 per channel
  };

  void set(std::shared_ptr<TextChannel> c) {
    std::lock_guard lk(mu_);
    ch_ = std::move(c);
    ++serial_;
  }
  Current current() const {
    std::lock_guard lk(mu_);
    return {ch_, serial_};
  }
  std::shared_ptr<TextChannel> channel() const { return current().channel; }
  // Lets go of the channel at the session's end (the channel's own message
  // handler refers back to the session's records through this slot).
  void clear() {
    std::lock_guard lk(mu_);
    ch_.reset();
  }

  // Sends on the newest channel; false when there is none or the send failed.
  qm::Task<bool> send(std::string text) const {
    auto c = channel();
    if (!c) co_return false;
    auto r = co_await c->send_text(std::move(text));
    co_return r.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TextChannel> ch_;
  std::uint64_t serial_ = 0;
};

}  // namespace peer
