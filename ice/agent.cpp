#include "ice/agent.hpp"

#include <algorithm>

#include "ice/agent_selector.hpp"
#include "ice/random.hpp"

namespace ice {
namespace asio = boost::asio;

namespace agent {
namespace {

bool ends_with_local(std::string_view a) { return a.size() >= 6 && a.substr(a.size() - 6) == ".local"; }

bool contains(const std::vector<CandidateType>& v, CandidateType t) { return std::find(v.begin(), v.end(), t) != v.end(); }

qm::Task<void> add_remote_candidate_task(InternalPtr ai, CandidatePtr c) {
  co_await agent_internal::add_remote_candidate(ai, c);
}

qm::Task<void> resolve_mdns_candidate(InternalPtr ai, CandidatePtr c, MdnsConnPtr conn) {
  if (!conn) co_return;
  auto ip = co_await conn->query(c->address());
  if (!ip) co_return;
  if (!c->set_ip(*ip)) co_return;
  co_await agent_internal::add_remote_candidate(ai, c);
}

}  // namespace

qm::Task<void> close_mdns_conn(MdnsConnPtr conn) {
  if (conn && !conn->is_closed()) co_await conn->close();
}

IceResult<std::shared_ptr<const ExternalIpMapper>> new_external_ip_mapper(
    CandidateType type, const std::vector<std::string>& external_ips, MdnsMode mdns_mode,
    const std::vector<CandidateType>& candidate_types) {
  if (external_ips.empty()) return std::shared_ptr<const ExternalIpMapper>{};
  if (type == CandidateType::Unspecified) type = CandidateType::Host;
  if (type != CandidateType::Host && type != CandidateType::ServerReflexive)
    return ice_fail(IceErrorCode::ErrUnsupportedNat1to1IpCandidateType);
  auto m = std::make_shared<ExternalIpMapper>();
  m->candidate_type = type;
  auto bad = [] { return ice_fail(IceErrorCode::ErrInvalidNat1to1IpMapping); };
  for (auto& entry : external_ips) {
    std::vector<std::string_view> parts;
    std::string_view rest = entry;
    while (true) {
      auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.size() > 2) return bad();
    auto ext = parse_ip(parts[0]);
    if (!ext) return bad();
    IpMapping& fam = ext->is_v4() ? m->ipv4_mapping : m->ipv6_mapping;
    if (parts.size() == 1) {
      if (fam.ip_sole || !fam.ip_map.empty()) return bad();
      fam.ip_sole = *ext;
      continue;
    }
    auto loc = parse_ip(parts[1]);
    if (!loc || loc->is_v4() != ext->is_v4()) return bad();
    std::string key = ip_text(*loc);
    if (fam.ip_sole || fam.ip_map.count(key)) return bad();
    fam.ip_map.emplace(std::move(key), *ext);
  }
  if (type == CandidateType::Host) {
    if (mdns_mode == MdnsMode::QueryAndGather) return ice_fail(IceErrorCode::ErrMulticastDnsWithNat1to1IpMapping);
    if (!contains(candidate_types, CandidateType::Host))
      return ice_fail(IceErrorCode::ErrIneffectiveNat1to1IpMappingHost);
  } else if (!contains(candidate_types, CandidateType::ServerReflexive)) {
    return ice_fail(IceErrorCode::ErrIneffectiveNat1to1IpMappingSrflx);
  }
  return std::shared_ptr<const ExternalIpMapper>(std::move(m));
}

IceResult<IpAddr> find_external_ip(const ExternalIpMapper& m, std::string_view local) {
  auto ip = parse_ip(local);
  if (!ip) return ice_fail(IceErrorCode::ErrInvalidNat1to1IpMapping);
  const IpMapping& fam = ip->is_v4() ? m.ipv4_mapping : m.ipv6_mapping;
  if (fam.ip_sole) return *fam.ip_sole;
  if (auto it = fam.ip_map.find(ip_text(*ip)); it != fam.ip_map.end()) return it->second;
  return ice_fail(IceErrorCode::ErrExternalMappedIpNotFound);
}

qm::Task<IceResult<IceAgentPtr>> new_agent(IceAgentConfig config) {
  auto ex = co_await asio::this_coro::executor;
  qm::Clock& clock = config.clock ? *config.clock : qm::real_clock();
  // A negative interval would make the check loop spin without the clock moving.
  for (auto d : {std::optional<Duration>(config.check_interval), config.disconnected_timeout, config.failed_timeout,
                 config.keepalive_interval, config.host_acceptance_wait, config.srflx_acceptance_wait,
                 config.prflx_acceptance_wait, config.relay_acceptance_wait})
    if (d && *d < Duration::zero()) co_return ice_fail(IceErrorCode::ErrNegativeDuration);

  std::string host_name = config.mdns_host_name.empty() ? random_uuid_v4() + ".local" : config.mdns_host_name;
  if (!ends_with_local(host_name) || std::count(host_name.begin(), host_name.end(), '.') != 1)
    co_return ice_fail(IceErrorCode::ErrInvalidMulticastDnshostName);

  NetPtr net = config.network ? config.network : new_real_net(ex);
  MdnsConnPtr mdns;
  if (auto m = mdns::create_mdns_conn(config.mdns_mode, host_name, config.mdns_dest_addr, *net, clock, ex)) mdns = *m;

  auto [ai, receivers] = agent_internal::new_internal(config, ex);
  ai->max_binding_requests = config.max_binding_requests.value_or(7);
  ai->host_acceptance_wait = config.host_acceptance_wait.value_or(Duration::zero());
  ai->srflx_acceptance_wait = config.srflx_acceptance_wait.value_or(std::chrono::milliseconds(500));
  ai->prflx_acceptance_wait = config.prflx_acceptance_wait.value_or(std::chrono::seconds(1));
  ai->relay_acceptance_wait = config.relay_acceptance_wait.value_or(std::chrono::seconds(2));
  ai->disconnected_timeout = config.disconnected_timeout.value_or(std::chrono::seconds(5));
  ai->failed_timeout = config.failed_timeout.value_or(std::chrono::seconds(25));
  ai->keepalive_interval = config.keepalive_interval.value_or(std::chrono::seconds(2));
  ai->check_interval =
      config.check_interval == Duration::zero() ? Duration(std::chrono::milliseconds(200)) : config.check_interval;

  std::vector<CandidateType> types = config.candidate_types;
  if (types.empty()) types = {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};

  if (config.lite && !(types.size() == 1 && types[0] == CandidateType::Host)) {
    co_await close_mdns_conn(mdns);
    co_return ice_fail(IceErrorCode::ErrLiteUsingNonHostCandidates);
  }
  if (!config.urls.empty() && !contains(types, CandidateType::ServerReflexive) &&
      !contains(types, CandidateType::Relay)) {
    co_await close_mdns_conn(mdns);
    co_return ice_fail(IceErrorCode::ErrUselessUrlsProvided);
  }
  auto mapper = new_external_ip_mapper(config.external_ip_candidate_type, config.external_ips, config.mdns_mode, types);
  if (!mapper) {
    co_await close_mdns_conn(mdns);
    co_return std::unexpected(mapper.error());
  }

  auto a = std::make_shared<IceAgent>();
  a->internal = ai;
  a->interface_filter = config.interface_filter;
  a->ip_filter = config.ip_filter;
  a->mdns_mode = config.mdns_mode;
  a->mdns_host_name = host_name;
  a->mdns_conn = mdns;
  a->network = net;
  a->relay_tls = config.relay_tls;
  a->external_ip_mapper = *mapper;
  a->candidate_types = types;
  a->network_types = config.network_types;
  a->urls = config.urls;
  a->udp_network = config.udp_network;

  agent_internal::start_notice_tasks(ai, receivers);

  auto r = co_await restart(a, config.local_ufrag, config.local_pwd);
  if (!r) {
    co_await close_mdns_conn(mdns);
    (void)co_await close(a);
    co_return std::unexpected(r.error());
  }
  co_return a;
}

void set_state_handler(const IceAgentPtr& a, StateHandler h) {
  a->internal->state_handler.store(std::make_shared<HandlerRecord<StateHandler>>(std::move(h)));
}
void set_pair_handler(const IceAgentPtr& a, PairHandler h) {
  a->internal->pair_handler.store(std::make_shared<HandlerRecord<PairHandler>>(std::move(h)));
}
void set_candidate_handler(const IceAgentPtr& a, CandidateHandler h) {
  a->internal->candidate_handler.store(std::make_shared<HandlerRecord<CandidateHandler>>(std::move(h)));
}

qm::Task<std::pair<std::string, std::string>> local_credentials(IceAgentPtr a) {
  std::lock_guard lk(a->internal->credentials_mu);
  co_return std::pair{a->internal->credentials.local_ufrag, a->internal->credentials.local_pwd};
}

qm::Task<std::pair<std::string, std::string>> remote_credentials(IceAgentPtr a) {
  std::lock_guard lk(a->internal->credentials_mu);
  co_return std::pair{a->internal->credentials.remote_ufrag, a->internal->credentials.remote_pwd};
}

qm::Task<IceResult<void>> set_remote_credentials(IceAgentPtr a, std::string ufrag, std::string pwd) {
  co_return co_await agent_internal::set_remote_credentials(a->internal, std::move(ufrag), std::move(pwd));
}

qm::Task<std::vector<CandidatePtr>> local_candidates(IceAgentPtr a) {
  std::vector<CandidatePtr> out;
  auto g = co_await a->internal->local_mu.lock();
  for (auto& [nt, list] : a->internal->local_candidates) out.insert(out.end(), list.begin(), list.end());
  co_return out;
}

void add_remote_candidate(const IceAgentPtr& a, CandidatePtr c) {
  if (c->tcp_type() == TcpType::Active) return;
  auto ai = a->internal;
  if (c->candidate_type() == CandidateType::Host && ends_with_local(c->address())) {
    if (a->mdns_mode == MdnsMode::Disabled) return;
    asio::co_spawn(ai->ex, resolve_mdns_candidate(ai, std::move(c), a->mdns_conn), asio::detached);
    return;
  }
  asio::co_spawn(ai->ex, add_remote_candidate_task(ai, std::move(c)), asio::detached);
}

qm::Task<IceResult<void>> restart(IceAgentPtr a, std::string ufrag, std::string pwd) {
  auto ai = a->internal;
  if (ufrag.empty()) ufrag = random_string(16, kLetters);
  if (pwd.empty()) pwd = random_string(32, kLetters);
  if (ufrag.size() * 8 < 24) co_return ice_fail(IceErrorCode::ErrLocalUfragInsufficientBits);
  if (pwd.size() * 8 < 128) co_return ice_fail(IceErrorCode::ErrLocalPwdInsufficientBits);
  if (a->gathering() == GatheringState::Gathering) co_return ice_fail(IceErrorCode::ErrRestartWhenGathering);
  // A closed agent is refused before anything changes, so that it can never
  // be made to gather again.
  if (ai->is_closed()) co_return ice_fail(IceErrorCode::ErrClosed);
  a->gathering_state->store(static_cast<std::uint8_t>(GatheringState::New));
  {
    std::lock_guard lk(ai->credentials_mu);
    ai->credentials = Credentials{ufrag, pwd, "", ""};
  }
  {
    std::lock_guard lk(ai->pending_mu);
    ai->pending_requests.clear();
  }
  ai->agent_conn->clear_checklist();
  ai->agent_conn->selected_.store(nullptr);
  co_await agent_internal::close_all_candidates(ai);
  agent_selector::start(ai);
  if (ai->state() != ConnectionState::New) co_await agent_internal::set_connection_state(ai, ConnectionState::Checking);
  co_return IceResult<void>{};
}

qm::Task<IceResult<void>> close(IceAgentPtr a) {
  auto ai = a->internal;
  if (a->udp_network.is_mux()) {
    auto [ufrag, pwd] = co_await local_credentials(a);
    co_await a->udp_network.mux->remove_conn(ufrag);
  }
  {
    std::lock_guard lk(ai->done_mu);
    if (!ai->done_tx) co_return ice_fail(IceErrorCode::ErrClosed);
    ai->done_tx->close();
    ai->done_tx.reset();
  }
  // Every task of the agent that waits on one of its own channels is woken
  // now, not left waiting there: a waiter parked in a channel that the agent
  // holds keeps the agent, and a runtime that ends before that task's turn
  // frees what it queued for the task but can never reach the channel.
  ai->contact_tx.close();
  {
    std::lock_guard lk(ai->connected_mu);
    if (ai->connected_tx) ai->connected_tx->close();
    ai->connected_tx.reset();
  }
  // The caller may give up on this close part way (a relay's give-back can
  // outlast its patience); the notice tasks and the reader of the data
  // buffer end whatever point it reached, or they would keep the agent.
  struct EndOnExit {
    InternalPtr ai;
    ~EndOnExit() {
      ai->agent_conn->data_buffer.close();
      ai->agent_conn->closed.store(true);
      if (auto& tx = ai->candidate_notice_cell->tx) tx->close();
      if (auto& tx = ai->pair_notice_tx) tx->close();
      if (auto& tx = ai->state_notice_tx) tx->close();
    }
  } end_on_exit{ai};
  co_await agent_internal::close_all_candidates(ai);
  {
    std::lock_guard lk(ai->started_mu);
    if (ai->started_tx) ai->started_tx->close();
    ai->started_tx.reset();
  }
  ai->agent_conn->data_buffer.close();
  co_await agent_internal::set_connection_state(ai, ConnectionState::Closed);
  {
    auto g = co_await ai->candidate_notice_cell->mu.lock();
    if (ai->candidate_notice_cell->tx) ai->candidate_notice_cell->tx->close();
    ai->candidate_notice_cell->tx.reset();
  }
  {
    auto g = co_await ai->pair_notice_mu.lock();
    if (ai->pair_notice_tx) ai->pair_notice_tx->close();
    ai->pair_notice_tx.reset();
  }
  {
    auto g = co_await ai->state_notice_mu.lock();
    if (ai->state_notice_tx) ai->state_notice_tx->close();
    ai->state_notice_tx.reset();
  }
  ai->agent_conn->closed.store(true);
  co_return IceResult<void>{};
}

}  // namespace agent
}  // namespace ice
