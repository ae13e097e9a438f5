#pragma once
// The data channel the viewer opened last: the dispatcher puts each new
// channel here and answers every request on the channel it came in on; the
// host's own texts to the viewer (status pushes) go to whatever it holds. The
// channel is behind a small interface so that tests can stand in for the
// WebRTC layer's channel.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace rtc {
class DataChannel;
}

namespace peer {

class ViewerChannel {
 public:
  virtual ~ViewerChannel() = default;
  // Fails once the channel is closing or closed; may wait while the
  // transport's send buffer is full.
  virtual qm::Task<qm::Result<void>> send_text(std::string text) = 0;
};

// The WebRTC layer's channel behind the interface.
std::shared_ptr<ViewerChannel> viewer_channel(std::shared_ptr<rtc::DataChannel> ch);

class ChannelSlot {
 public:
  void put(std::shared_ptr<ViewerChannel> ch) {
    std::lock_guard lk(mu_);
    ch_ = std::move(ch);
    ++serial_;
  }
  // A reference to the newest channel, none before the viewer opened one.
  std::shared_ptr<ViewerChannel> get() const {
    std::lock_guard lk(mu_);
    return ch_;
  }
  // How many channels were put here: a status push that saw another number
  // talks to a new channel (which gets the capabilities again).
  struct Current {
    std::shared_ptr<ViewerChannel> channel;
    std::uint64_t serial = 0;
  };
  Current current() const {
    std::lock_guard lk(mu_);
    return {ch_, serial_};
  }
  // Lets go of the channel at the session's end: the channel's own message
  // handler refers back to the session's records, and through them to here.
  void clear() {
    std::lock_guard lk(mu_);
    ch_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ViewerChannel> ch_;
  std::uint64_t serial_ = 0;
};

}  // namespace peer
