#include "ice/agent_transport.hpp"

#include <algorithm>

#include "ice/agent.hpp"
#include "ice/stun.hpp"

namespace ice {

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  std::uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return 0xffffffffull * lo + 2 * hi + (g > d ? 1 : 0);
}

std::uint64_t CandidatePair::priority() const {
  std::uint32_t lp = local->priority(), rp = remote->priority();
  return role_controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
}

bool CandidatePair::equals(const CandidatePair& o) const { return local->equal(*o.local) && remote->equal(*o.remote); }

bool PacketQueue::push(std::span<const std::uint8_t> p, CandidatePairPtr pair, qm::Clock::Mono at) {
  std::lock_guard lk(mu_);
  if (!ch_.is_open() || bytes_.load() + p.size() > kDataBufferLimit) return false;
  bytes_ += p.size();
  if (!ch_.send(ReceivedPacket{std::vector<std::uint8_t>(p.begin(), p.end()), std::move(pair), at})) {
    bytes_ -= p.size();
    return false;
  }
  return true;
}

qm::Task<std::optional<ReceivedPacket>> PacketQueue::pop() {
  auto v = co_await ch_.recv();
  if (v) bytes_ -= v->data.size();
  co_return v;
}

void AgentConn::append_pair(CandidatePairPtr p) {
  std::lock_guard lk(checklist_mu_);
  checklist_.push_back(std::move(p));
}

std::vector<CandidatePairPtr> AgentConn::checklist() const {
  std::lock_guard lk(checklist_mu_);
  return checklist_;
}

void AgentConn::clear_checklist() {
  std::lock_guard lk(checklist_mu_);
  checklist_.clear();
}

CandidatePairPtr AgentConn::find_pair(const CandidateBase& local, const CandidateBase& remote) const {
  std::lock_guard lk(checklist_mu_);
  for (auto& p : checklist_)
    if (p->local->equal(local) && p->remote->equal(remote)) return p;
  return nullptr;
}

namespace {

template <class Keep>
CandidatePairPtr best_of(const std::vector<CandidatePairPtr>& list, Keep keep) {
  CandidatePairPtr best;
  std::uint64_t best_prio = 0;
  for (auto& p : list) {
    if (!keep(*p)) continue;
    auto prio = p->priority();
    if (!best || prio > best_prio) best = p, best_prio = prio;
  }
  return best;
}

qm::Error other(std::string text) { return qm::Error{std::move(text), qm::ErrorKind::other}; }

}  // namespace

CandidatePairPtr AgentConn::best_succeeded_pair() const {
  std::lock_guard lk(checklist_mu_);
  return best_of(checklist_, [](const CandidatePair& p) { return p.get_state() == CandidatePairState::Succeeded; });
}

CandidatePairPtr AgentConn::best_unfailed_pair() const {
  std::lock_guard lk(checklist_mu_);
  return best_of(checklist_, [](const CandidatePair& p) { return p.get_state() != CandidatePairState::Failed; });
}

qm::Task<qm::Result<void>> AgentConn::connect(SocketAddr) { co_return std::unexpected(other("Not applicable")); }

qm::Task<qm::Result<std::size_t>> AgentConn::recv(std::span<std::uint8_t> buf) {
  if (closed.load()) co_return std::unexpected(other("Conn is closed"));
  auto got = co_await data_buffer.pop();
  if (!got) co_return std::unexpected(other("buffer: closed"));
  {
    std::lock_guard lk(last_mu_);
    last_pair_ = got->pair;
    last_at_ = got->at;
  }
  auto& p = got->data;
  if (p.size() > buf.size()) {
    std::copy_n(p.begin(), buf.size(), buf.begin());
    co_return std::unexpected(other("buffer: short"));
  }
  std::copy(p.begin(), p.end(), buf.begin());
  co_return p.size();
}

void AgentConn::confirm_last_received() {
  CandidatePairPtr p;
  qm::Clock::Mono at;
  {
    std::lock_guard lk(last_mu_);
    p = last_pair_;
    at = last_at_;
  }
  if (!p) return;
  // A later STUN check may have been heard already: never move back.
  if (p->last_received() < at) p->heard(at);
  if (p->remote) p->remote->seen(false);
}

qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> AgentConn::recv_from(std::span<std::uint8_t> buf) {
  auto ra = remote_addr();
  if (!ra) co_return std::unexpected(other("Not applicable"));
  auto n = co_await recv(buf);
  if (!n) co_return std::unexpected(n.error());
  co_return std::pair{*n, *ra};
}

qm::Task<qm::Result<std::size_t>> AgentConn::send(std::span<const std::uint8_t> data) {
  if (closed.load()) co_return std::unexpected(other("Conn is closed"));
  if (stun::looks_like_stun(data)) co_return qm::fail("ErrIceWriteStunMessage");
  auto p = selected_.load();
  if (!p) p = best_unfailed_pair();
  if (!p) co_return std::size_t{0};
  auto r = co_await p->local->write_to(data, *p->remote);
  if (!r) co_return std::unexpected(other(r.error().display()));
  co_return *r;
}

qm::Task<qm::Result<std::size_t>> AgentConn::send_to(std::span<const std::uint8_t>, SocketAddr) {
  co_return std::unexpected(other("Not applicable"));
}

qm::Result<SocketAddr> AgentConn::local_addr() const {
  auto p = selected_.load();
  if (!p) return qm::fail(qm::ErrorKind::addr_not_available, "Addr Not Available");
  return p->local->addr();
}

std::optional<SocketAddr> AgentConn::remote_addr() const {
  auto p = selected_.load();
  if (!p) return std::nullopt;
  return p->remote->addr();
}

qm::Task<qm::Result<void>> AgentConn::close() { co_return qm::ok(); }

namespace agent_transport {
namespace {

qm::Task<IceResult<AgentConnPtr>> start_and_wait(std::shared_ptr<IceAgent> agent, CancelRx cancel,
                                                 std::string ufrag, std::string pwd, bool controlling) {
  auto ai = agent->internal;
  ICE_CO_TRY_VOID(co_await agent_internal::start_connectivity_checks(ai, controlling, std::move(ufrag),
                                                                       std::move(pwd)));
  std::optional<qm::Chan<char>> rx;
  {
    std::lock_guard lk(ai->connected_mu);
    rx = std::move(ai->connected_rx);
    ai->connected_rx.reset();
  }
  auto conn = ai->agent_conn;
  if (rx) {
    auto r = co_await (rx->recv() || cancel.recv());
    if (r.index() == 1) co_return ice_fail(IceErrorCode::ErrCanceledByCaller);
    // The agent's close ends the wait as well as a selected pair does.
    if (ai->is_closed()) co_return ice_fail(IceErrorCode::ErrClosed);
  }
  co_return conn;
}

}  // namespace

qm::Task<IceResult<AgentConnPtr>> dial(std::shared_ptr<IceAgent> agent, CancelRx cancel,
                                       std::string remote_ufrag, std::string remote_pwd) {
  co_return co_await start_and_wait(agent, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd), true);
}

qm::Task<IceResult<AgentConnPtr>> accept(std::shared_ptr<IceAgent> agent, CancelRx cancel,
                                         std::string remote_ufrag, std::string remote_pwd) {
  co_return co_await start_and_wait(agent, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd),
                                    false);
}

}  // namespace agent_transport
}  // namespace ice
