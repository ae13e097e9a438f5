#pragma once
// Pair selection for both roles, the STUN Binding messages the checks send,
// the pending-request list, and the upkeep of the selected pair.
#include <optional>
#include <vector>

#include "ice/detail/agent_internal.hpp"
#include "ice/stun.hpp"

namespace ice {

inline constexpr auto kPendingRequestLifetime = std::chrono::seconds(4);
// A controlled agent moves its selection to a nominated pair only when its
// own check on that pair was answered this recently: a path that carries
// the peer's checks to us may not carry ours back.
inline constexpr auto kRecentSuccess = std::chrono::seconds(4);

namespace agent_selector {

void start(const InternalPtr& ai);
qm::Task<void> contact_candidates(InternalPtr ai);
qm::Task<void> ping_candidate(InternalPtr ai, CandidatePtr local, CandidatePtr remote);
// True when the response answered a check of ours that was still pending,
// from where that check went: only then does it show the peer is there now.
qm::Task<bool> handle_success_response(InternalPtr ai, const stun::Message& m, CandidatePtr local,
                                       CandidatePtr remote, SocketAddr source);
qm::Task<void> handle_binding_request(InternalPtr ai, const stun::Message& m, CandidatePtr local,
                                      CandidatePtr remote);
bool acceptance_wait_passed(const InternalPtr& ai, const CandidateBase& c);
qm::Task<void> send_nomination(InternalPtr ai);
qm::Task<void> check_all_pairs(InternalPtr ai);

// A request ready to send.
struct OutRequest {
  std::vector<std::uint8_t> bytes;
  stun::TransactionId transaction_id{};
  bool use_candidate = false;
};
// A connectivity check of the current role, or (controlling) a nomination.
OutRequest build_check(const InternalPtr& ai, const CandidateBase& local, bool controlling, bool nomination);

qm::Task<void> send_binding_request(InternalPtr ai, OutRequest req, CandidatePtr local, CandidatePtr remote);
qm::Task<void> send_binding_success(InternalPtr ai, const stun::Message& request, CandidatePtr local,
                                    CandidatePtr remote);
qm::Task<void> send_stun_message(std::vector<std::uint8_t> bytes, CandidatePtr local, CandidatePtr remote);
void expire_pending_requests(const InternalPtr& ai, qm::Clock::Mono at);
std::optional<PendingRequest> take_pending_request(const InternalPtr& ai, const stun::TransactionId& tid);

qm::Task<void> select_pair(InternalPtr ai, CandidatePairPtr pair);
qm::Task<bool> review_selected_pair(InternalPtr ai);
qm::Task<void> keep_selected_pair_alive(InternalPtr ai);

}  // namespace agent_selector
}  // namespace ice
