#pragma once
// The working state every agent task shares, and the routines that add
// candidates, read their sockets, run the check loop and change the
// connection state.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ice/agent_config.hpp"
#include "ice/agent_transport.hpp"
#include "ice/state.hpp"
#include "ice/stun.hpp"
#include "ice/detail/sync.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"

namespace ice {

using StateHandler = std::function<qm::Task<void>(ConnectionState)>;
using PairHandler = std::function<qm::Task<void>(CandidatePtr local, CandidatePtr remote)>;
// A null candidate means that gathering is complete.
using CandidateHandler = std::function<qm::Task<void>(CandidatePtr)>;

template <class F>
struct HandlerRecord {
  explicit HandlerRecord(F fn) : f(std::move(fn)) {}
  qm::FifoLock mu;
  F f;
};

struct Credentials {
  std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
};

using CandidateMap = std::map<NetworkType, std::vector<CandidatePtr>>;

struct PendingRequest {
  qm::Clock::Mono sent_at;
  stun::TransactionId transaction_id{};
  SocketAddr destination;
  bool carried_use_candidate = false;
};

struct CandidateNoticeCell {
  qm::FifoLock mu;
  std::optional<NoticeChan<CandidatePtr>> tx;
};

struct IceAgentInternal {
  boost::asio::any_io_executor ex;
  qm::Clock* clock = nullptr;

  Duration check_interval{0}, disconnected_timeout{0}, failed_timeout{0}, keepalive_interval{0};
  Duration host_acceptance_wait{0}, srflx_acceptance_wait{0}, prflx_acceptance_wait{0}, relay_acceptance_wait{0};
  std::uint16_t max_binding_requests = 0;
  std::atomic<bool> is_controlling{false};
  bool lite = false;
  std::atomic<std::uint8_t> connection_state{static_cast<std::uint8_t>(ConnectionState::New)};
  std::uint64_t tie_breaker = 0;

  std::mutex selector_start_mu;
  qm::Clock::Mono selector_start{};

  std::mutex nominated_mu;
  CandidatePairPtr nominated_pair;

  std::mutex credentials_mu;
  // The peer's latest checks, by transaction: a copy of a genuine check is
  // as well signed as the check itself, so only its first arrival shows the
  // peer is there.
  std::mutex heard_checks_mu;
  std::deque<stun::TransactionId> heard_checks;
  Credentials credentials;

  qm::FifoLock local_mu;
  CandidateMap local_candidates;
  qm::FifoLock remote_mu;
  CandidateMap remote_candidates;

  std::mutex pending_mu;
  std::vector<PendingRequest> pending_requests;

  AgentConnPtr agent_conn = std::make_shared<AgentConn>();

  // Notice senders; an empty optional is a dropped sender.
  qm::Chan<char> notice_wake{boost::asio::any_io_executor{}, 1};
  qm::FifoLock state_notice_mu;
  std::optional<NoticeChan<ConnectionState>> state_notice_tx;
  std::shared_ptr<CandidateNoticeCell> candidate_notice_cell = std::make_shared<CandidateNoticeCell>();
  qm::FifoLock pair_notice_mu;
  std::optional<qm::Chan<char>> pair_notice_tx;

  std::mutex connected_mu;
  std::optional<qm::Chan<char>> connected_tx;
  std::optional<qm::Chan<char>> connected_rx;

  std::mutex done_mu;
  std::optional<qm::Chan<char>> done_tx;

  std::mutex loop_mu;
  std::optional<std::pair<qm::Chan<char>, qm::Chan<char>>> loop_receivers;  // done, contact
  qm::Chan<char> contact_tx{boost::asio::any_io_executor{}, 1};

  std::mutex started_mu;
  std::optional<qm::Broadcast<char>> started_tx;

  AtomicCell<HandlerRecord<StateHandler>> state_handler;
  AtomicCell<HandlerRecord<PairHandler>> pair_handler;
  AtomicCell<HandlerRecord<CandidateHandler>> candidate_handler;

  ConnectionState state() const {
    auto v = connection_state.load();
    return v > 7 ? ConnectionState::Unspecified : static_cast<ConnectionState>(v);
  }
  qm::Clock& clk() const { return *clock; }
  bool is_closed();
};

using InternalPtr = std::shared_ptr<IceAgentInternal>;

struct NoticeReceivers {
  NoticeChan<ConnectionState> state;
  NoticeChan<CandidatePtr> candidate;
  qm::Chan<char> pair;
};

namespace agent_internal {

std::pair<InternalPtr, NoticeReceivers> new_internal(const IceAgentConfig& config, boost::asio::any_io_executor ex);
void start_notice_tasks(const InternalPtr& ai, NoticeReceivers rx);
qm::Task<void> run_pair_notice_task(InternalPtr ai, qm::Chan<char> rx);
qm::Task<void> run_state_and_candidate_notice_task(InternalPtr ai, NoticeChan<ConnectionState> state_rx,
                                                   NoticeChan<CandidatePtr> cand_rx);

qm::Task<IceResult<void>> add_candidate(InternalPtr ai, CandidatePtr c);
qm::Task<void> add_remote_candidate(InternalPtr ai, CandidatePtr c);
qm::Task<void> add_pair(InternalPtr ai, CandidatePtr local, CandidatePtr remote);
qm::Task<void> send_candidate_notice(const std::shared_ptr<CandidateNoticeCell>& cell, CandidatePtr item);
void post_contact(const InternalPtr& ai);

qm::Task<IceError> run_receive_loop(InternalPtr ai, CandidatePtr local, qm::Chan<char> closed_rx,
                                    std::optional<qm::Chan<char>> start_rx, PacketConnPtr conn);
qm::Task<CandidatePtr> find_remote_candidate(const InternalPtr& ai, NetworkType nt, const SocketAddr& src);

qm::Task<IceResult<void>> start_connectivity_checks(InternalPtr ai, bool controlling, std::string ufrag,
                                                    std::string pwd);
qm::Task<IceResult<void>> set_remote_credentials(const InternalPtr& ai, std::string ufrag, std::string pwd);
qm::Task<void> run_check_loop(InternalPtr ai, qm::Chan<char> done_rx, qm::Chan<char> contact_rx,
                              ConnectionState last_state, qm::Clock::Mono checking_start);
qm::Task<void> contact_candidates(const InternalPtr& ai, ConnectionState& last_state,
                                  qm::Clock::Mono& checking_start);

qm::Task<void> set_connection_state(InternalPtr ai, ConnectionState s);
qm::Task<void> close_all_candidates(InternalPtr ai);
qm::Task<void> set_gathering_state(const std::shared_ptr<CandidateNoticeCell>& cell,
                                   const std::shared_ptr<std::atomic<std::uint8_t>>& gathering_state,
                                   GatheringState s);

// The pause between passes of the check loop after a pass that left `last_state`.
Duration check_tick(ConnectionState last_state, Duration check_interval, Duration keepalive_interval,
                    Duration disconnected_timeout, Duration failed_timeout);

}  // namespace agent_internal
}  // namespace ice
