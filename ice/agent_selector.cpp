#include "ice/agent_selector.hpp"

#include "ice/ip.hpp"

namespace ice::agent_selector {
namespace {

Duration since(qm::Clock::Mono now, qm::Clock::Mono then) {
  return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
}

Duration sat_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

bool has_nominated(const InternalPtr& ai) {
  std::lock_guard lk(ai->nominated_mu);
  return ai->nominated_pair != nullptr;
}

}  // namespace

void start(const InternalPtr& ai) {
  if (!ai->is_controlling.load()) return;
  {
    std::lock_guard lk(ai->nominated_mu);
    ai->nominated_pair.reset();
  }
  std::lock_guard lk(ai->selector_start_mu);
  ai->selector_start = ai->clk().now();
}

bool acceptance_wait_passed(const InternalPtr& ai, const CandidateBase& c) {
  qm::Clock::Mono start;
  {
    std::lock_guard lk(ai->selector_start_mu);
    start = ai->selector_start;
  }
  auto now = ai->clk().now();
  Duration elapsed = now > start ? Duration(now - start) : Duration::zero();
  Duration wait;
  switch (c.candidate_type()) {
    case CandidateType::Host: wait = ai->host_acceptance_wait; break;
    case CandidateType::ServerReflexive: wait = ai->srflx_acceptance_wait; break;
    case CandidateType::PeerReflexive: wait = ai->prflx_acceptance_wait; break;
    case CandidateType::Relay: wait = ai->relay_acceptance_wait; break;
    default: return false;
  }
  return elapsed > wait;
}

OutRequest build_check(const InternalPtr& ai, const CandidateBase& local, bool controlling, bool nomination) {
  OutRequest out;
  out.transaction_id = stun::new_transaction_id();
  out.use_candidate = nomination;
  stun::Builder b(stun::kMethodBinding, stun::Class::request, out.transaction_id);
  std::lock_guard lk(ai->credentials_mu);
  const auto& cr = ai->credentials;
  b.add_text(stun::attr::kUsername, cr.remote_ufrag + ":" + cr.local_ufrag);
  if (nomination) b.add(stun::attr::kUseCandidate, {});
  b.add_u64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, ai->tie_breaker);
  b.add_u32(stun::attr::kPriority, local.priority());
  b.add_integrity(cr.remote_pwd);
  b.add_fingerprint();
  out.bytes = b.bytes();
  return out;
}

void expire_pending_requests(const InternalPtr& ai, qm::Clock::Mono at) {
  std::lock_guard lk(ai->pending_mu);
  std::erase_if(ai->pending_requests,
                [&](const PendingRequest& p) { return !(p.sent_at > at || at - p.sent_at < kPendingRequestLifetime); });
}

std::optional<PendingRequest> take_pending_request(const InternalPtr& ai, const stun::TransactionId& tid) {
  expire_pending_requests(ai, ai->clk().now());
  std::lock_guard lk(ai->pending_mu);
  auto& l = ai->pending_requests;
  for (auto it = l.begin(); it != l.end(); ++it)
    if (it->transaction_id == tid) {
      PendingRequest p = *it;
      l.erase(it);
      return p;
    }
  return std::nullopt;
}

qm::Task<void> send_stun_message(std::vector<std::uint8_t> bytes, CandidatePtr local, CandidatePtr remote) {
  (void)co_await local->write_to(bytes, *remote);
}

qm::Task<void> send_binding_request(InternalPtr ai, OutRequest req, CandidatePtr local, CandidatePtr remote) {
  expire_pending_requests(ai, ai->clk().now());
  {
    std::lock_guard lk(ai->pending_mu);
    ai->pending_requests.push_back(
        PendingRequest{ai->clk().now(), req.transaction_id, remote->addr(), req.use_candidate});
  }
  co_await send_stun_message(std::move(req.bytes), std::move(local), std::move(remote));
}

qm::Task<void> send_binding_success(InternalPtr ai, const stun::Message& request, CandidatePtr local,
                                    CandidatePtr remote) {
  auto dst = remote->addr();
  std::string pwd;
  {
    std::lock_guard lk(ai->credentials_mu);
    pwd = ai->credentials.local_pwd;
  }
  stun::Builder b(stun::kMethodBinding, stun::Class::success, request.transaction_id);
  b.add_xor_address(stun::attr::kXorMappedAddress, dst);
  b.add_integrity(pwd);
  b.add_fingerprint();
  co_await send_stun_message(b.bytes(), std::move(local), std::move(remote));
}

qm::Task<void> ping_candidate(InternalPtr ai, CandidatePtr local, CandidatePtr remote) {
  auto req = build_check(ai, *local, ai->is_controlling.load(), false);
  co_await send_binding_request(ai, std::move(req), std::move(local), std::move(remote));
}

qm::Task<void> send_nomination(InternalPtr ai) {
  CandidatePairPtr p;
  OutRequest req;
  {
    std::lock_guard lk(ai->nominated_mu);
    p = ai->nominated_pair;
    if (!p) co_return;
    req = build_check(ai, *p->local, true, true);
  }
  co_await send_binding_request(ai, std::move(req), p->local, p->remote);
}

qm::Task<void> check_all_pairs(InternalPtr ai) {
  std::vector<std::pair<CandidatePtr, CandidatePtr>> todo;
  for (auto& p : ai->agent_conn->checklist()) {
    if (p->get_state() == CandidatePairState::Waiting) p->set_state(CandidatePairState::InProgress);
    if (p->get_state() != CandidatePairState::InProgress) continue;
    if (p->binding_request_count.load() > ai->max_binding_requests) {
      p->set_state(CandidatePairState::Failed);
      continue;
    }
    p->binding_request_count.fetch_add(1);
    todo.emplace_back(p->local, p->remote);
  }
  for (auto& [l, r] : todo) co_await ping_candidate(ai, l, r);
}

qm::Task<void> contact_candidates(InternalPtr ai) {
  auto& conn = *ai->agent_conn;
  if (ai->is_controlling.load()) {
    bool nominated = has_nominated(ai);
    if (conn.selected_pair()) {
      if (co_await review_selected_pair(ai)) co_await keep_selected_pair_alive(ai);
      co_return;
    }
    if (nominated) {
      co_await send_nomination(ai);
      co_return;
    }
    auto best = conn.best_succeeded_pair();
    if (best && acceptance_wait_passed(ai, *best->local) && acceptance_wait_passed(ai, *best->remote)) {
      if (auto again = conn.best_succeeded_pair()) {
        std::lock_guard lk(ai->nominated_mu);
        ai->nominated_pair = again;
      }
      co_await send_nomination(ai);
      co_return;
    }
    co_await check_all_pairs(ai);
    co_return;
  }
  if (ai->lite) {
    (void)co_await review_selected_pair(ai);
    co_return;
  }
  if (conn.selected_pair()) {
    if (co_await review_selected_pair(ai)) co_await keep_selected_pair_alive(ai);
    co_return;
  }
  co_await check_all_pairs(ai);
}

qm::Task<bool> handle_success_response(InternalPtr ai, const stun::Message& m, CandidatePtr local,
                                       CandidatePtr remote, SocketAddr source) {
  auto req = take_pending_request(ai, m.transaction_id);
  if (!req) co_return false;
  // A response must come from where its check went.
  if (!same_endpoint(req->destination, source)) co_return false;
  bool controlling = ai->is_controlling.load();
  bool none_selected = !ai->agent_conn->selected_pair();
  auto p = ai->agent_conn->find_pair(*local, *remote);
  if (!p) co_return true;
  p->set_state(CandidatePairState::Succeeded);
  // Stamped with when the check went out: that is when the path was proven.
  p->succeeded(req->sent_at);
  if (controlling && req->carried_use_candidate && none_selected) co_await select_pair(ai, p);
  co_return true;
}

qm::Task<void> handle_binding_request(InternalPtr ai, const stun::Message& m, CandidatePtr local,
                                      CandidatePtr remote) {
  auto& conn = *ai->agent_conn;
  if (ai->is_controlling.load()) {
    co_await send_binding_success(ai, m, local, remote);
    auto p = conn.find_pair(*local, *remote);
    if (!p) {
      co_await agent_internal::add_pair(ai, local, remote);
      co_return;
    }
    if (p->get_state() == CandidatePairState::Succeeded && !has_nominated(ai) && !conn.selected_pair()) {
      auto best = conn.best_unfailed_pair();
      if (best && best->equals(*p) && acceptance_wait_passed(ai, *p->local) &&
          acceptance_wait_passed(ai, *p->remote)) {
        {
          std::lock_guard lk(ai->nominated_mu);
          ai->nominated_pair = p;
        }
        co_await send_nomination(ai);
      }
    }
    co_return;
  }
  auto p = conn.find_pair(*local, *remote);
  if (!p) {
    co_await agent_internal::add_pair(ai, local, remote);
    p = conn.find_pair(*local, *remote);
    if (!p) co_return;
  }
  if (m.has(stun::attr::kUseCandidate)) {
    if (p->get_state() == CandidatePairState::Succeeded) {
      // The controlling peer decides the path: a later nomination of another
      // pair that works moves us there too, as when the direct path died and
      // the peer went over to a relay. Staying behind would leave us sending
      // into the dead path. But a pair that once worked may now carry the
      // peer's packets only towards us (a browser nominates every pair it
      // ranks above its own choice): we move only once our own check there
      // was answered lately, and check it now so that the next nomination
      // can tell. A pair we were moved off counts only once a check sent
      // after that was answered: the browser nominates the pair it just
      // left too, and a check answered before its path died is no proof.
      // Once our own pair has fallen silent there is nothing left to keep:
      // the nomination itself came over its pair with the peer's password,
      // and waiting for a check to come back there would let the session's
      // end overtake the peer's move.
      auto sel = conn.selected_pair();
      bool other = sel && sel != p && !sel->equals(*p);
      bool proven = since(ai->clk().now(), p->last_succeeded()) <= kRecentSuccess && p->last_succeeded() > p->left_at();
      bool ours_silent = sel && ai->disconnected_timeout != Duration::zero() &&
                         since(ai->clk().now(), sel->last_received()) > ai->disconnected_timeout;
      if (other && !proven && !ours_silent) {
        co_await send_binding_success(ai, m, local, remote);
        co_await ping_candidate(ai, local, remote);
        co_return;
      }
      if (!sel || other) co_await select_pair(ai, p);
      co_await send_binding_success(ai, m, local, remote);
    } else {
      co_await ping_candidate(ai, local, remote);
    }
    co_return;
  }
  co_await send_binding_success(ai, m, local, remote);
  co_await ping_candidate(ai, local, remote);
}

qm::Task<void> select_pair(InternalPtr ai, CandidatePairPtr pair) {
  if (auto was = ai->agent_conn->selected_pair(); was && was != pair) was->left(ai->clk().now());
  ai->agent_conn->selected_.store(pair);
  co_await agent_internal::set_connection_state(ai, ConnectionState::Connected);
  {
    auto g = co_await ai->pair_notice_mu.lock();
    if (ai->pair_notice_tx) (void)co_await ai->pair_notice_tx->async_send(1);
  }
  std::lock_guard lk(ai->connected_mu);
  if (ai->connected_tx) {
    ai->connected_tx->close();
    ai->connected_tx.reset();
  }
}

qm::Task<bool> review_selected_pair(InternalPtr ai) {
  auto p = ai->agent_conn->selected_pair();
  if (!p) co_return false;
  auto silence = since(ai->clk().now(), p->last_received());
  Duration limit = ai->failed_timeout;
  if (limit != Duration::zero()) limit = sat_add(ai->failed_timeout, ai->disconnected_timeout);
  ConnectionState next = ConnectionState::Connected;
  if (limit != Duration::zero() && silence > limit) next = ConnectionState::Failed;
  else if (ai->disconnected_timeout != Duration::zero() && silence > ai->disconnected_timeout)
    next = ConnectionState::Disconnected;
  co_await agent_internal::set_connection_state(ai, next);
  co_return true;
}

qm::Task<void> keep_selected_pair_alive(InternalPtr ai) {
  auto p = ai->agent_conn->selected_pair();
  if (!p) co_return;
  auto now = ai->clk().now();
  auto sent_age = since(now, p->local->last_sent());
  auto heard_age = since(now, p->last_received());
  auto ka = ai->keepalive_interval;
  if (ka != Duration::zero() && (sent_age > ka || heard_age > ka)) co_await ping_candidate(ai, p->local, p->remote);
}

}  // namespace ice::agent_selector
