#include "ice/detail/agent_internal.hpp"

#include <algorithm>
#include <random>

#include "ice/agent_selector.hpp"
#include "ice/random.hpp"

namespace ice {
namespace asio = boost::asio;

std::string_view to_string(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Checking: return "checking";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Completed: return "completed";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Closed: return "closed";
    default: return "unspecified";
  }
}

bool IceAgentInternal::is_closed() {
  std::lock_guard lk(done_mu);
  return !done_tx;
}

namespace agent_internal {
namespace {

// Fair choice between two ready channels needs only a cheap coin.
bool coin() {
  thread_local std::minstd_rand gen(static_cast<std::uint32_t>(random_u64()));
  return gen() & 1;
}

Duration sat_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace

std::pair<InternalPtr, NoticeReceivers> new_internal(const IceAgentConfig& config, asio::any_io_executor ex) {
  auto ai = std::make_shared<IceAgentInternal>();
  ai->ex = ex;
  ai->clock = config.clock ? config.clock : &qm::real_clock();
  ai->is_controlling.store(config.is_controlling);
  ai->lite = config.lite;
  ai->tie_breaker = random_u64();
  ai->selector_start = ai->clk().now();
  NoticeChan<ConnectionState> state(ai->notice_wake);
  NoticeChan<CandidatePtr> cand(ai->notice_wake);
  qm::Chan<char> pair(ex, 1), connected(ex, 1), done(ex, 1);
  ai->state_notice_tx = state;
  ai->candidate_notice_cell->tx = cand;
  ai->pair_notice_tx = pair;
  ai->connected_tx = connected;
  ai->connected_rx = connected;
  ai->done_tx = done;
  ai->loop_receivers.emplace(done, ai->contact_tx);
  ai->started_tx.emplace(ex);
  return {ai, NoticeReceivers{state, cand, pair}};
}

void start_notice_tasks(const InternalPtr& ai, NoticeReceivers rx) {
  asio::co_spawn(ai->ex, run_pair_notice_task(ai, rx.pair), asio::detached);
  asio::co_spawn(ai->ex, run_state_and_candidate_notice_task(ai, rx.state, rx.candidate), asio::detached);
}

qm::Task<void> run_pair_notice_task(InternalPtr ai, qm::Chan<char> rx) {
  while (co_await rx.recv()) {
    auto h = ai->pair_handler.load();
    auto sel = ai->agent_conn->selected_pair();
    if (!h || !sel) continue;
    auto g = co_await h->mu.lock();
    co_await h->f(sel->local, sel->remote);
  }
}

qm::Task<void> run_state_and_candidate_notice_task(InternalPtr ai, NoticeChan<ConnectionState> state_rx,
                                                   NoticeChan<CandidatePtr> cand_rx) {
  qm::Chan<char> wake = ai->notice_wake;
  while (true) {
    if (state_rx.ended() && cand_rx.ended()) break;
    std::optional<ConnectionState> s;
    std::optional<CandidatePtr> c;
    if (coin()) {
      s = state_rx.try_recv();
      if (!s) c = cand_rx.try_recv();
    } else {
      c = cand_rx.try_recv();
      if (!c) s = state_rx.try_recv();
    }
    if (s) {
      if (auto h = ai->state_handler.load()) {
        auto g = co_await h->mu.lock();
        co_await h->f(*s);
      }
      continue;
    }
    if (c) {
      if (auto h = ai->candidate_handler.load()) {
        auto g = co_await h->mu.lock();
        co_await h->f(*c);
      }
      continue;
    }
    co_await wake.recv();
  }
}

void post_contact(const InternalPtr& ai) { ai->contact_tx.send(1); }

qm::Task<void> send_candidate_notice(const std::shared_ptr<CandidateNoticeCell>& cell, CandidatePtr item) {
  auto g = co_await cell->mu.lock();
  if (cell->tx) co_await cell->tx->send(std::move(item));
}

qm::Task<void> add_pair(InternalPtr ai, CandidatePtr local, CandidatePtr remote) {
  auto p = std::make_shared<CandidatePair>(std::move(local), std::move(remote), ai->is_controlling.load());
  ai->agent_conn->append_pair(std::move(p));
  co_return;
}

qm::Task<IceResult<void>> add_candidate(InternalPtr ai, CandidatePtr c) {
  c->set_clock(ai->clock);
  // A candidate that a gathering task finishes after the agent closed would
  // otherwise keep its socket and receive loop for good.
  if (ai->is_closed()) {
    if (auto conn = c->get_conn()) (void)co_await conn->close();
    co_return IceResult<void>{};
  }
  std::optional<qm::Chan<char>> start_rx;
  {
    std::lock_guard lk(ai->started_mu);
    if (ai->started_tx) start_rx = ai->started_tx->subscribe();
  }
  qm::Broadcast<char> closed(ai->ex);
  auto closed_rx = closed.subscribe();
  {
    auto cell = c->get_closed_notice();
    std::lock_guard lk(cell->mu);
    if (cell->sender) cell->sender->close();
    cell->sender = closed;
  }
  if (auto conn = c->get_conn()) {
    asio::co_spawn(
        ai->ex,
        [ai, c, closed_rx, start_rx, conn]() -> qm::Task<void> {
          (void)co_await run_receive_loop(ai, c, closed_rx, start_rx, conn);
        },
        asio::detached);
  }
  auto nt = c->network_type();
  {
    auto g = co_await ai->local_mu.lock();
    // The agent's close may have taken the list between the look above and
    // this lock: a candidate put in now would never be told to stop, and its
    // receive loop would keep the agent for good. The close marks the agent
    // closed before it takes the list.
    if (ai->is_closed()) {
      g.unlock();
      (void)co_await c->close();
      co_return IceResult<void>{};
    }
    auto& list = ai->local_candidates[nt];
    for (auto& x : list)
      if (x->equal(*c)) {
        (void)co_await c->close();
        co_return IceResult<void>{};
      }
    list.push_back(c);
  }
  std::vector<CandidatePtr> remotes;
  {
    auto g = co_await ai->remote_mu.lock();
    if (auto it = ai->remote_candidates.find(nt); it != ai->remote_candidates.end()) remotes = it->second;
  }
  for (auto& r : remotes) co_await add_pair(ai, c, r);
  post_contact(ai);
  co_await send_candidate_notice(ai->candidate_notice_cell, c);
  co_return IceResult<void>{};
}

qm::Task<void> add_remote_candidate(InternalPtr ai, CandidatePtr c) {
  c->set_clock(ai->clock);
  auto nt = c->network_type();
  {
    auto g = co_await ai->remote_mu.lock();
    auto& list = ai->remote_candidates[nt];
    for (auto& x : list)
      if (x->equal(*c)) co_return;
    list.push_back(c);
  }
  std::vector<CandidatePtr> locals;
  {
    auto g = co_await ai->local_mu.lock();
    if (auto it = ai->local_candidates.find(nt); it != ai->local_candidates.end()) locals = it->second;
  }
  for (auto& l : locals) co_await add_pair(ai, l, c);
  post_contact(ai);
}

qm::Task<CandidatePtr> find_remote_candidate(const InternalPtr& ai, NetworkType nt, const SocketAddr& src) {
  std::string text = ip_text(src.address());
  auto g = co_await ai->remote_mu.lock();
  auto it = ai->remote_candidates.find(nt);
  if (it == ai->remote_candidates.end()) co_return nullptr;
  for (auto& c : it->second)
    if (c->port() == src.port() && c->address() == text) co_return c;
  co_return nullptr;
}

namespace {

// Notes that the peer was heard on the pair of `local` and `remote`; the
// selected pair, which carries the media, is found without a search.
void pair_heard(const InternalPtr& ai, const CandidatePtr& local, const CandidatePtr& remote) {
  auto& conn = *ai->agent_conn;
  auto p = conn.selected_pair();
  if (!p || p->local != local || p->remote != remote) p = conn.find_pair(*local, *remote);
  if (p) p->heard(ai->clk().now());
}

qm::Task<void> handle_datagram(InternalPtr ai, CandidatePtr local, std::span<const std::uint8_t> data,
                               SocketAddr src) {
  if (!stun::looks_like_stun(data)) {
    auto remote = co_await find_remote_candidate(ai, local->network_type(), src);
    if (!remote) co_return;
    // Not heard yet: its source may be forged. The layer above confirms the
    // pair once DTLS or SRTP has accepted the packet.
    auto& conn = *ai->agent_conn;
    auto p = conn.selected_pair();
    if (!p || p->local != local || p->remote != remote) p = conn.find_pair(*local, *remote);
    // A full or closed buffer drops the packet; reading goes on.
    (void)conn.data_buffer.push(data, std::move(p), ai->clk().now());
    co_return;
  }
  auto decoded = stun::decode(data);
  if (!decoded) co_return;
  const stun::Message& m = *decoded;
  if (m.method != stun::kMethodBinding || m.cls == stun::Class::error) co_return;
  if (ai->is_controlling.load()) {
    if (m.has(stun::attr::kIceControlling) || m.has(stun::attr::kUseCandidate)) co_return;
  } else if (m.has(stun::attr::kIceControlled)) {
    co_return;
  }
  auto remote = co_await find_remote_candidate(ai, local->network_type(), src);
  // Only what the credentials vouch for shows the peer is still there: an
  // indication carries no integrity, and anyone can forge its source.
  bool proven = false;
  if (m.cls == stun::Class::success) {
    bool ok;
    {
      std::lock_guard lk(ai->credentials_mu);
      ok = stun::check_integrity(m, ai->credentials.remote_pwd);
    }
    if (!ok || !remote) co_return;
    // A copy of an old answer is as well made as a fresh one; only an answer
    // to a check still waiting for it is news.
    proven = co_await agent_selector::handle_success_response(ai, m, local, remote, src);
  } else if (m.cls == stun::Class::request) {
    bool ok;
    {
      std::lock_guard lk(ai->credentials_mu);
      auto user = stun::username(m);
      const auto& cr = ai->credentials;
      ok = user && *user == cr.local_ufrag + ":" + cr.remote_ufrag && stun::check_integrity(m, cr.local_pwd);
    }
    if (!ok) co_return;
    if (!remote) {
      CandidatePrflxConfig cfg;
      cfg.base.network = "udp4";
      cfg.base.address = ip_text(src.address());
      cfg.base.port = src.port();
      cfg.base.component = local->component();
      auto made = candidate::new_prflx_candidate(std::move(cfg));
      if (!made) co_return;
      remote = candidate::new_candidate_handle(std::move(*made));
      co_await add_remote_candidate(ai, remote);
    }
    co_await agent_selector::handle_binding_request(ai, m, local, remote);
    // Answered every time (a retransmission is genuine), counted once.
    std::lock_guard lk(ai->heard_checks_mu);
    auto& heard = ai->heard_checks;
    if (std::find(heard.begin(), heard.end(), m.transaction_id) == heard.end()) {
      proven = true;
      heard.push_back(m.transaction_id);
      if (heard.size() > 256) heard.pop_front();
    }
  }
  if (remote) {
    remote->seen(false);
    if (proven) pair_heard(ai, local, remote);
  }
}

}  // namespace

qm::Task<IceError> run_receive_loop(InternalPtr ai, CandidatePtr local, qm::Chan<char> closed_rx,
                                    std::optional<qm::Chan<char>> start_rx, PacketConnPtr conn) {
  if (start_rx) {
    auto r = co_await (start_rx->recv() || closed_rx.recv());
    if (r.index() == 1) co_return IceError(IceErrorCode::ErrClosed);
  }
  std::vector<std::uint8_t> buf(8192);
  while (true) {
    auto r = co_await (conn->recv_from(buf) || closed_rx.recv());
    if (r.index() == 1) co_return IceError(IceErrorCode::ErrClosed);
    auto& got = std::get<0>(r);
    if (!got) co_return IceError(IceErrorCode::Other, got.error().text);
    co_await handle_datagram(ai, local, std::span<const std::uint8_t>(buf.data(), got->first), got->second);
  }
}

qm::Task<IceResult<void>> set_remote_credentials(const InternalPtr& ai, std::string ufrag, std::string pwd) {
  if (ufrag.empty()) co_return ice_fail(IceErrorCode::ErrRemoteUfragEmpty);
  if (pwd.empty()) co_return ice_fail(IceErrorCode::ErrRemotePwdEmpty);
  std::lock_guard lk(ai->credentials_mu);
  ai->credentials.remote_ufrag = std::move(ufrag);
  ai->credentials.remote_pwd = std::move(pwd);
  co_return IceResult<void>{};
}

qm::Task<IceResult<void>> start_connectivity_checks(InternalPtr ai, bool controlling, std::string ufrag,
                                                    std::string pwd) {
  {
    std::lock_guard lk(ai->started_mu);
    if (!ai->started_tx) co_return ice_fail(IceErrorCode::ErrMultipleStart);
  }
  ICE_CO_TRY_VOID(co_await set_remote_credentials(ai, std::move(ufrag), std::move(pwd)));
  ai->is_controlling.store(controlling);
  agent_selector::start(ai);
  {
    std::lock_guard lk(ai->started_mu);
    if (ai->started_tx) ai->started_tx->close();
    ai->started_tx.reset();
  }
  co_await set_connection_state(ai, ConnectionState::Checking);
  post_contact(ai);
  auto checking_start = ai->clk().now();
  std::optional<std::pair<qm::Chan<char>, qm::Chan<char>>> rx;
  {
    std::lock_guard lk(ai->loop_mu);
    rx = std::move(ai->loop_receivers);
    ai->loop_receivers.reset();
  }
  if (rx)
    asio::co_spawn(ai->ex, run_check_loop(ai, rx->first, rx->second, ConnectionState::Unspecified, checking_start),
                   asio::detached);
  co_return IceResult<void>{};
}

Duration check_tick(ConnectionState last_state, Duration check_interval, Duration keepalive_interval,
                    Duration disconnected_timeout, Duration failed_timeout) {
  Duration tick = std::chrono::milliseconds(200);
  auto shorten = [&](Duration d) {
    if (d != Duration::zero() && d < tick) tick = d;
  };
  if (last_state == ConnectionState::New || last_state == ConnectionState::Checking) shorten(check_interval);
  else if (last_state == ConnectionState::Connected || last_state == ConnectionState::Disconnected)
    shorten(keepalive_interval);
  shorten(disconnected_timeout);
  shorten(failed_timeout);
  return tick;
}

qm::Task<void> run_check_loop(InternalPtr ai, qm::Chan<char> done_rx, qm::Chan<char> contact_rx,
                              ConnectionState last_state, qm::Clock::Mono checking_start) {
  const Duration ci = ai->check_interval, ka = ai->keepalive_interval, dt = ai->disconnected_timeout,
                 ft = ai->failed_timeout;
  while (true) {
    auto tick = check_tick(last_state, ci, ka, dt, ft);
    auto r = co_await (done_rx.recv() || contact_rx.recv() || ai->clk().sleep_for(tick));
    if (r.index() == 0) co_return;
    // The contact channel closes only with the agent.
    if (r.index() == 1 && !std::get<1>(r)) co_return;
    co_await contact_candidates(ai, last_state, checking_start);
  }
}

qm::Task<void> contact_candidates(const InternalPtr& ai, ConnectionState& last_state,
                                  qm::Clock::Mono& checking_start) {
  auto st = ai->state();
  if (st == ConnectionState::Failed) {
    last_state = ConnectionState::Failed;
    co_return;
  }
  if (st == ConnectionState::Checking) {
    auto now = ai->clk().now();
    if (last_state != ConnectionState::Checking) checking_start = now;
    auto elapsed = now > checking_start ? Duration(now - checking_start) : Duration::zero();
    if (elapsed > sat_add(ai->disconnected_timeout, ai->failed_timeout)) {
      co_await set_connection_state(ai, ConnectionState::Failed);
      last_state = ai->state();
      co_return;
    }
  }
  co_await agent_selector::contact_candidates(ai);
  last_state = ai->state();
}

qm::Task<void> close_all_candidates(InternalPtr ai) {
  // Out of the maps and told to stop before any close waits: a relay's
  // give-back may outlast the caller's patience, and a candidate left for
  // later would keep its tasks, and through them the agent, for good.
  std::vector<CandidatePtr> all;
  {
    auto g = co_await ai->local_mu.lock();
    for (auto& [nt, list] : ai->local_candidates) all.insert(all.end(), list.begin(), list.end());
    ai->local_candidates.clear();
  }
  {
    auto g = co_await ai->remote_mu.lock();
    for (auto& [nt, list] : ai->remote_candidates) all.insert(all.end(), list.begin(), list.end());
    ai->remote_candidates.clear();
  }
  for (auto& c : all) c->stop();
  for (auto& c : all) (void)co_await c->close();
}

qm::Task<void> set_connection_state(InternalPtr ai, ConnectionState s) {
  if (s == ai->state()) co_return;
  if (s == ConnectionState::Failed) co_await close_all_candidates(ai);
  ai->connection_state.store(static_cast<std::uint8_t>(s));
  auto g = co_await ai->state_notice_mu.lock();
  if (ai->state_notice_tx) co_await ai->state_notice_tx->send(s);
}

qm::Task<void> set_gathering_state(const std::shared_ptr<CandidateNoticeCell>& cell,
                                   const std::shared_ptr<std::atomic<std::uint8_t>>& gathering_state,
                                   GatheringState s) {
  if (s == GatheringState::Complete && gathering_state->load() != static_cast<std::uint8_t>(GatheringState::Complete)) {
    auto g = co_await cell->mu.lock();
    if (cell->tx) co_await cell->tx->send(nullptr);
  }
  gathering_state->store(static_cast<std::uint8_t>(s));
}

}  // namespace agent_internal
}  // namespace ice
