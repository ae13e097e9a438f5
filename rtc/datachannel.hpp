#pragma once
// One data channel of a peer connection: a pair of SCTP streams with the same
// id, opened by the establishment handshake (an OPEN answered by an ACK).
//
// Incoming messages of a channel reach its handler one at a time: the next is
// handed over only after the handler's task for the previous one finished.
// While handlers are busy the association stops reading from SCTP once a
// bounded amount is queued, so the peer is held back by the receive window.
// The window is the association's, so a channel whose handler lags far
// behind holds back the association's other channels as well.
// Sends never throw: they give an error once the channel is closing or
// closed, and wait (up to the association's send limit) while SCTP's send
// buffer is full.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "rtc/detail/sctp_outcome.hpp"

namespace rtc {

// Payload protocol identifiers of the data-channel stack.
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

enum class Reliability : std::uint8_t { reliable = 0, max_retransmits = 1, max_lifetime = 2 };

// Not an aggregate, for the reason given at rtc::Sample.
struct DataChannelInit {
  DataChannelInit() = default;
  explicit DataChannelInit(std::string label, std::string protocol = {}, bool ordered = true,
                           Reliability reliability = Reliability::reliable, std::uint32_t reliability_value = 0,
                           std::uint16_t priority = 256)
      : label(std::move(label)),
        protocol(std::move(protocol)),
        ordered(ordered),
        reliability(reliability),
        reliability_value(reliability_value),
        priority(priority) {}

  std::string label;
  std::string protocol;
  bool ordered = true;
  Reliability reliability = Reliability::reliable;
  // Retransmissions or lifetime in milliseconds; unused when reliable.
  std::uint32_t reliability_value = 0;
  std::uint16_t priority = 256;
  bool operator==(const DataChannelInit&) const = default;
};

// The establishment messages (sent with the control PPID).
namespace dcep {
inline constexpr std::uint8_t kAck = 0x02;
inline constexpr std::uint8_t kOpen = 0x03;
qm::Bytes encode_open(const DataChannelInit& init);
qm::Bytes encode_ack();
// Channel types this side does not know are taken as reliable: the host
// accepts whatever the viewer asks for.
qm::Result<DataChannelInit> decode_open(std::span<const std::uint8_t> msg);
}  // namespace dcep

namespace detail {
class SctpCore;
}

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  enum class State : std::uint8_t { connecting, open, closing, closed };
  using MessageHandler = std::function<qm::Task<void>(qm::Bytes data, bool is_text)>;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::uint16_t stream_id() const { return sid_; }
  const std::string& label() const { return init_.label; }
  const std::string& protocol() const { return init_.protocol; }
  const DataChannelInit& options() const { return init_; }
  State state() const { return state_.load(); }
  bool is_open() const { return state() == State::open; }

  // Replaces the handler. Messages that arrive before the first handler wait
  // for it (they count against the association's bounded queue).
  void on_message(MessageHandler h);
  // Called once, after the last message was handled, when the channel ends
  // (either side closed it, or the association ended).
  void on_close(std::function<void()> f);

  qm::Task<qm::Result<void>> send_text(std::string text);
  qm::Task<qm::Result<void>> send_binary(qm::Bytes data);
  // Bytes handed to send_* that SCTP has not taken yet.
  std::size_t buffered_amount() const { return buffered_.load(); }

  // Resets this channel's outgoing stream once what was sent before has gone
  // out; the peer answers by resetting its own, which ends the channel.
  void close();

 private:
  friend class detail::SctpCore;
  struct Incoming {
    qm::Bytes data;
    bool text = false;
    std::size_t cost = 0;
  };

  DataChannel(qm::asio::any_io_executor ex, std::weak_ptr<detail::SctpCore> owner, std::uint16_t sid,
              DataChannelInit init, State initial);
  static qm::Task<void> pump(std::shared_ptr<DataChannel> self);
  qm::Task<qm::Result<void>> send_message(std::uint32_t ppid, qm::Bytes data);

  // Association side (called with the association's lock held; never runs
  // user code inline).
  bool deliver(qm::Bytes data, bool text, std::size_t cost);
  void acked();
  void set_closing();
  // Ends the channel. Messages already received are still handed to the
  // handler unless `discard` (the whole association ended).
  void finish(bool discard);

  qm::asio::any_io_executor ex_;
  std::weak_ptr<detail::SctpCore> owner_;
  const std::uint16_t sid_;
  const DataChannelInit init_;
  std::atomic<State> state_;
  std::atomic<std::size_t> buffered_{0};
  std::atomic<bool> discard_{false};

  qm::Chan<Incoming> incoming_;
  qm::OneShot<bool> handler_ready_;  // true: a handler came; false: ended first
  // For channels this side opened: true when the ACK came.
  std::shared_ptr<detail::Outcome<bool>> opened_ = std::make_shared<detail::Outcome<bool>>();
  std::mutex mu_;
  MessageHandler handler_;
  std::function<void()> on_close_;
  bool pump_done_ = false;
};

}  // namespace rtc
