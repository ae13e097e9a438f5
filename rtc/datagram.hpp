#pragma once
// The secure datagram pipe that SCTP runs over: DTLS application data once
// the handshake is done. Sends never wait (a full path drops, as UDP would);
// received datagrams arrive through the receiver callback, in order, on the
// transport's own task.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/result.hpp"

namespace rtc {

class DatagramTransport {
 public:
  using Receiver = std::function<void(std::span<const std::uint8_t>)>;
  virtual ~DatagramTransport() = default;
  virtual qm::Result<void> send(std::span<const std::uint8_t> datagram) = 0;
  virtual void set_receiver(Receiver r) = 0;
  // Called once when the transport closes (close_notify, failure or close()).
  virtual void set_on_close(std::function<void()> f) = 0;
};

}  // namespace rtc
