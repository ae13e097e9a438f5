#pragma once
// Candidate pairs, the checklist, and the agent's one connection towards the
// peer (AgentConn), which the WebRTC layer runs DTLS over; plus dial and
// accept, which start the checks and hand that connection over.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ice/candidate.hpp"
#include "ice/error.hpp"
#include "ice/packet_conn.hpp"
#include "ice/detail/sync.hpp"
#include "base/channel.hpp"

namespace ice {

enum class CandidatePairState : std::uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };

struct CandidatePair {
  CandidatePair(CandidatePtr l, CandidatePtr r, bool controlling)
      : remote(std::move(r)), local(std::move(l)), role_controlling(controlling) {}

  CandidatePtr remote;
  CandidatePtr local;
  std::atomic<std::uint16_t> binding_request_count{0};
  bool role_controlling;
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(CandidatePairState::Waiting)};

  // When the peer was last heard on this pair (monotonic nanoseconds; 0:
  // never). Its remote candidate alone would not tell: the same remote
  // address can reach us on another pair, a relayed one say, after this
  // pair's path has died.
  std::atomic<std::int64_t> last_received_ns{0};

  void heard(qm::Clock::Mono at) {
    last_received_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  qm::Clock::Mono last_received() const {
    return qm::Clock::Mono(
        std::chrono::duration_cast<qm::Clock::Mono::duration>(std::chrono::nanoseconds(last_received_ns.load())));
  }
  // When a check of ours on this pair was last answered (monotonic
  // nanoseconds; 0: never). The state alone says only that it once was.
  std::atomic<std::int64_t> last_succeeded_ns{0};
  void succeeded(qm::Clock::Mono at) {
    last_succeeded_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  qm::Clock::Mono last_succeeded() const {
    return qm::Clock::Mono(
        std::chrono::duration_cast<qm::Clock::Mono::duration>(std::chrono::nanoseconds(last_succeeded_ns.load())));
  }
  // When the selection last moved off this pair (monotonic nanoseconds; 0:
  // never). A check answered from before then proves nothing about the
  // path since: it may be the very path that died one way.
  std::atomic<std::int64_t> left_ns{0};
  void left(qm::Clock::Mono at) {
    left_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  qm::Clock::Mono left_at() const {
    return qm::Clock::Mono(std::chrono::duration_cast<qm::Clock::Mono::duration>(std::chrono::nanoseconds(left_ns.load())));
  }
  CandidatePairState get_state() const { return static_cast<CandidatePairState>(state.load()); }
  void set_state(CandidatePairState s) { state.store(static_cast<std::uint8_t>(s)); }
  std::uint64_t priority() const;
  bool equals(const CandidatePair& o) const;
};

using CandidatePairPtr = std::shared_ptr<CandidatePair>;

// The pair priority of RFC 8445 section 6.1.2.3, with (2^32 - 1) as the
// multiplier so that the result always fits 64 bits.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

// A received packet that is not STUN, with the pair it came in on and when.
struct ReceivedPacket {
  std::vector<std::uint8_t> data;
  CandidatePairPtr pair;  // may be empty
  qm::Clock::Mono at{};
};

// Received packets that are not STUN, kept whole and in order, at most
// kDataBufferLimit bytes in all.
class PacketQueue {
 public:
  static constexpr std::size_t kDataBufferLimit = 1'000'000;
  PacketQueue() : ch_(boost::asio::any_io_executor{}) {}
  // False when closed or when the packet does not fit under the limit.
  bool push(std::span<const std::uint8_t> p, CandidatePairPtr pair = nullptr, qm::Clock::Mono at = {});
  // nullopt once closed and empty.
  qm::Task<std::optional<ReceivedPacket>> pop();
  void close() { ch_.close(); }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  qm::Chan<ReceivedPacket> ch_;
  std::atomic<std::size_t> bytes_{0};
  std::mutex mu_;
};

class AgentConn final : public PacketConn {
 public:
  qm::Task<qm::Result<void>> connect(SocketAddr to) override;
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override;
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  qm::Result<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override;
  qm::Task<qm::Result<void>> close() override;

  // The packet recv() handed out last proved itself genuine (DTLS, SRTP or
  // SRTCP accepted it): the peer counts as heard on its pair from when it
  // arrived. Until then a packet from the pair's address proves nothing, as
  // anyone can forge that source; consent rests on proof alone.
  void confirm_last_received();

  // Pair queries over the checklist (each one scan under its lock).
  CandidatePairPtr find_pair(const CandidateBase& local, const CandidateBase& remote) const;
  CandidatePairPtr best_succeeded_pair() const;
  CandidatePairPtr best_unfailed_pair() const;
  CandidatePairPtr selected_pair() const { return selected_.load(); }
  void append_pair(CandidatePairPtr p);
  std::vector<CandidatePairPtr> checklist() const;
  void clear_checklist();

  PacketQueue data_buffer;
  AtomicCell<CandidatePair> selected_;
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex checklist_mu_;
  std::vector<CandidatePairPtr> checklist_;
  std::mutex last_mu_;
  CandidatePairPtr last_pair_;
  qm::Clock::Mono last_at_{};
};

using AgentConnPtr = std::shared_ptr<AgentConn>;

class IceAgent;

namespace agent_transport {

// The caller's cancel channel: an item or its close cancels the wait.
using CancelRx = qm::Chan<char>;

// Controlling role: start the checks, then wait for a selected pair.
qm::Task<IceResult<AgentConnPtr>> dial(std::shared_ptr<IceAgent> agent, CancelRx cancel,
                                       std::string remote_ufrag, std::string remote_pwd);
// Controlled role.
qm::Task<IceResult<AgentConnPtr>> accept(std::shared_ptr<IceAgent> agent, CancelRx cancel,
                                         std::string remote_ufrag, std::string remote_pwd);

}  // namespace agent_transport
}  // namespace ice
