#include "rtc/datachannel.hpp"

#include <exception>
#include <optional>

#include "rtc/detail/sctp_core.hpp"

namespace rtc {

namespace dcep {
namespace {
constexpr std::size_t kOpenHeader = 12;
constexpr std::uint8_t kUnorderedBit = 0x80;

void put16(qm::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(qm::Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint32_t>(get16(m, at)) << 16 | get16(m, at + 2);
}
}  // namespace

qm::Bytes encode_open(const DataChannelInit& init) {
  qm::Bytes b;
  b.reserve(kOpenHeader + init.label.size() + init.protocol.size());
  b.push_back(kOpen);
  b.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(init.reliability) |
                                        (init.ordered ? 0 : kUnorderedBit)));
  put16(b, init.priority);
  put32(b, init.reliability == Reliability::reliable ? 0 : init.reliability_value);
  put16(b, static_cast<std::uint16_t>(init.label.size()));
  put16(b, static_cast<std::uint16_t>(init.protocol.size()));
  b.insert(b.end(), init.label.begin(), init.label.end());
  b.insert(b.end(), init.protocol.begin(), init.protocol.end());
  return b;
}

qm::Bytes encode_ack() { return qm::Bytes{kAck}; }

qm::Result<DataChannelInit> decode_open(std::span<const std::uint8_t> m) {
  if (m.size() < kOpenHeader || m[0] != kOpen)
    return qm::fail(qm::ErrorKind::invalid_data, "the channel open message is too short");
  std::size_t label_len = get16(m, 8), proto_len = get16(m, 10);
  if (kOpenHeader + label_len + proto_len > m.size())
    return qm::fail(qm::ErrorKind::invalid_data, "the channel open message is shorter than its label and protocol");
  DataChannelInit init;
  std::uint8_t type = m[1];
  init.ordered = (type & kUnorderedBit) == 0;
  switch (type & 0x7f) {
    case 0x01: init.reliability = Reliability::max_retransmits; break;
    case 0x02: init.reliability = Reliability::max_lifetime; break;
    default: init.reliability = Reliability::reliable; break;
  }
  init.priority = get16(m, 2);
  init.reliability_value = init.reliability == Reliability::reliable ? 0 : get32(m, 4);
  auto text = [&](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(m.data() + at), n);
  };
  init.label = text(kOpenHeader, label_len);
  init.protocol = text(kOpenHeader + label_len, proto_len);
  return init;
}
}  // namespace dcep

DataChannel::DataChannel(qm::asio::any_io_executor ex, std::weak_ptr<detail::SctpCore> owner, std::uint16_t sid,
                         DataChannelInit init, State initial)
    : ex_(ex),
      owner_(std::move(owner)),
      sid_(sid),
      init_(std::move(init)),
      state_(initial),
      incoming_(ex),
      handler_ready_(ex) {}

DataChannel::~DataChannel() = default;

void DataChannel::on_message(MessageHandler h) {
  if (!h) return;
  {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  handler_ready_.send(true);
}

void DataChannel::on_close(std::function<void()> f) {
  bool now = false;
  {
    std::lock_guard lk(mu_);
    // After the end the pump has already looked for a callback.
    if (pump_done_) now = true;
    else on_close_ = std::move(f);
  }
  if (now && f) qm::asio::post(ex_, std::move(f));
}

qm::Task<qm::Result<void>> DataChannel::send_text(std::string text) {
  qm::Bytes b(text.begin(), text.end());
  bool empty = b.empty();
  co_return co_await send_message(empty ? kPpidStringEmpty : kPpidString, std::move(b));
}

qm::Task<qm::Result<void>> DataChannel::send_binary(qm::Bytes data) {
  bool empty = data.empty();
  co_return co_await send_message(empty ? kPpidBinaryEmpty : kPpidBinary, std::move(data));
}

qm::Task<qm::Result<void>> DataChannel::send_message(std::uint32_t ppid, qm::Bytes data) {
  auto owner = owner_.lock();
  auto st = state_.load();
  if (!owner || (st != State::open && st != State::connecting))
    co_return qm::fail(qm::ErrorKind::closed, "the data channel is closed");
  if (data.size() > owner->send_limit())
    co_return qm::fail(qm::ErrorKind::invalid_data, "the message is larger than the peer accepts");
  auto ticket = std::make_shared<detail::SendTicket>();
  auto limit = owner->send_timeout();
  owner->enqueue(shared_from_this(), ppid, std::move(data), ticket);
  owner.reset();
  // Usually SCTP took it at once.
  if (auto now = ticket->peek()) co_return std::move(*now);
  auto r = co_await ticket->wait(limit, qm::fail(qm::ErrorKind::timed_out,
                                                 "the data channel did not take the message in time"));
  if (!r && r.error().kind == qm::ErrorKind::timed_out) ticket->abandoned = true;
  co_return r;
}

void DataChannel::close() {
  auto st = state_.load();
  if (st == State::closing || st == State::closed) return;
  if (auto owner = owner_.lock()) owner->close_channel(sid_);
  else finish(true);
}

bool DataChannel::deliver(qm::Bytes data, bool text, std::size_t cost) {
  // While this side's close is under way the peer may still have sent
  // things before it learnt of it; those are delivered too.
  if (state_.load() == State::closed) return false;
  return incoming_.send(Incoming{std::move(data), text, cost});
}

void DataChannel::acked() {
  auto expected = State::connecting;
  state_.compare_exchange_strong(expected, State::open);
  opened_->give(true);
}

void DataChannel::set_closing() {
  auto st = state_.load();
  while ((st == State::open || st == State::connecting) && !state_.compare_exchange_weak(st, State::closing)) {
  }
  opened_->give(false);
}

void DataChannel::finish(bool discard) {
  if (discard) discard_.store(true);
  state_.store(State::closed);
  opened_->give(false);
  handler_ready_.send(false);
  incoming_.close();
}

qm::Task<void> DataChannel::pump(std::shared_ptr<DataChannel> self) {
  auto ready = co_await self->handler_ready_.recv();
  bool handle = ready && *ready;
  while (auto m = co_await self->incoming_.recv()) {
    if (handle && !self->discard_.load()) {
      MessageHandler h;
      {
        std::lock_guard lk(self->mu_);
        h = self->handler_;
      }
      try {
        co_await h(std::move(m->data), m->text);
      } catch (const std::exception&) {
        // A handler's failure is its own; the channel goes on.
      } catch (...) {
      }
    }
    if (auto owner = self->owner_.lock()) owner->consumed(m->cost);
  }
  std::function<void()> done;
  {
    std::lock_guard lk(self->mu_);
    done = std::move(self->on_close_);
    self->on_close_ = nullptr;
    self->pump_done_ = true;
    // The handler may hold the channel; letting it go breaks that cycle.
    self->handler_ = nullptr;
  }
  if (done) {
    try {
      done();
    } catch (...) {
    }
  }
}

}  // namespace rtc
