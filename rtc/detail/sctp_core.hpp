#pragma once
// Inside of SctpAssociation, shared with DataChannel. Not for other modules.
//
// Threads: usrsctp may call out (packets to send, socket events) from any
// thread that enters it, including the timer thread. Those calls touch only
// the per-association Hooks and post work; all other state sits under mu_,
// which is held across every call this side makes into usrsctp and never
// while user code runs. Datagrams from the transport enter usrsctp in order
// on a strand.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "rtc/sctp.hpp"

struct socket;  // usrsctp's

namespace rtc::detail {

struct Hooks;

// The outcome of one send; a send that gave up marks it abandoned so the
// message is dropped if it has not gone to usrsctp yet.
struct SendTicket : Outcome<qm::Result<void>> {
  std::atomic<bool> abandoned{false};
  void complete(qm::Result<void> r) { give(std::move(r)); }
};

class SctpCore : public std::enable_shared_from_this<SctpCore> {
 public:
  SctpCore(qm::asio::any_io_executor ex, std::shared_ptr<DatagramTransport> transport, SctpSettings s);
  ~SctpCore();

  qm::Result<void> start();
  void close(const char* why);

  // From the datagram pipe, on the input strand.
  void input(const qm::Bytes& datagram);
  // Reads what usrsctp has and pushes out what is queued.
  void service();

  void set_channel_handler(SctpAssociation::ChannelHandler h);
  void set_on_close(std::function<void()> f);
  qm::Task<qm::Result<void>> wait_connected();
  qm::Task<qm::Result<std::shared_ptr<DataChannel>>> open_channel(DataChannelInit init);
  bool connected() const;
  bool closed() const { return closed_.load(); }
  SctpStats stats() const;

  // For DataChannel.
  void enqueue(std::shared_ptr<DataChannel> ch, std::uint32_t ppid, qm::Bytes data, std::shared_ptr<SendTicket> t);
  void close_channel(std::uint16_t sid);
  void consumed(std::size_t cost);
  std::size_t send_limit() const;
  std::chrono::milliseconds send_timeout() const { return s_.send_timeout; }

 private:
  struct Stream {
    std::shared_ptr<DataChannel> ch;
    std::size_t queued = 0;  // outgoing messages not yet in usrsctp
    bool closing = false;
    bool reset_requested = false;  // our outgoing reset went to usrsctp
    bool out_reset = false;        // ... and the peer performed it
    bool in_reset = false;         // the peer reset its outgoing stream
    std::chrono::steady_clock::time_point closing_since{};
  };
  struct Outgoing {
    std::shared_ptr<DataChannel> ch;
    std::uint32_t ppid = 0;
    qm::Bytes data;
    std::shared_ptr<SendTicket> ticket;  // none for control messages
  };
  struct Partial {
    qm::Bytes data;
    bool refusing = false;
  };

  static qm::Task<void> dispatch_channels(std::shared_ptr<SctpCore> self);

  void teardown_locked(const char* why);
  void read_locked();
  void flush_locked();
  void request_resets_locked();
  void housekeeping_locked();
  void arm_housekeeping_locked();
  void begin_close_locked(std::uint16_t sid);
  void maybe_finish_locked(std::uint16_t sid);
  void finish_stream_locked(std::map<std::uint16_t, Stream>::iterator it);
  void on_data_locked(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> chunk, bool eor);
  void deliver_locked(std::uint16_t sid, std::uint32_t ppid, qm::Bytes msg);
  void control_locked(std::uint16_t sid, qm::Bytes msg);
  void notification_locked(std::span<const std::uint8_t> n);
  void enqueue_locked(std::shared_ptr<DataChannel> ch, std::uint32_t ppid, qm::Bytes data,
                      std::shared_ptr<SendTicket> t);
  qm::Result<std::shared_ptr<DataChannel>> create_local_locked(const DataChannelInit& init);

  qm::asio::any_io_executor ex_;
  qm::asio::strand<qm::asio::any_io_executor> input_;
  std::shared_ptr<DatagramTransport> transport_;
  SctpSettings s_;
  std::shared_ptr<Hooks> hooks_;
  std::uintptr_t id_ = 0;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  struct socket* sock_ = nullptr;
  bool connected_ = false;
  std::uint16_t out_streams_ = 0;
  std::map<std::uint16_t, Stream> streams_;
  std::deque<Outgoing> out_;
  std::set<std::uint16_t> pending_resets_;
  std::map<std::uint16_t, Partial> partial_;
  std::size_t partial_bytes_ = 0;
  qm::Bytes read_buf_;
  qm::Bytes note_buf_;
  std::size_t queued_in_ = 0;
  std::size_t high_water_ = 0;
  bool paused_ = false;
  std::uint64_t refused_ = 0;
  std::vector<std::shared_ptr<Outcome<bool>>> connect_waiters_;
  qm::asio::steady_timer housekeeping_;
  bool housekeeping_armed_ = false;

  qm::Chan<std::shared_ptr<DataChannel>> new_channels_;
  qm::OneShot<bool> channel_handler_ready_;
  std::mutex handler_mu_;
  SctpAssociation::ChannelHandler channel_handler_;
  std::function<void()> on_close_;
};

}  // namespace rtc::detail
