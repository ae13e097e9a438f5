#include "ice/agent_gather.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "ice/detail/sync.hpp"
#include "ice/turn.hpp"
#include "ice/turns.hpp"

namespace ice {
namespace asio = boost::asio;

namespace agent {

IceResult<void> gather_candidates(const IceAgentPtr& a) {
  auto ai = a->internal;
  auto& gs = *a->gathering_state;
  if (gs.load() != static_cast<std::uint8_t>(GatheringState::New))
    return ice_fail(IceErrorCode::ErrMultipleGatherAttempted);
  if (!ai->candidate_handler.load()) return ice_fail(IceErrorCode::ErrNoOnCandidateHandler);
  auto expected = static_cast<std::uint8_t>(GatheringState::New);
  if (!gs.compare_exchange_strong(expected, static_cast<std::uint8_t>(GatheringState::Gathering)))
    return ice_fail(IceErrorCode::ErrMultipleGatherAttempted);
  auto p = std::make_shared<agent_gather::GatherParams>();
  p->udp_network = a->udp_network;
  p->candidate_types = a->candidate_types;
  p->urls = a->urls;
  p->network_types = a->network_types;
  p->mdns_mode = a->mdns_mode;
  p->mdns_host_name = a->mdns_host_name;
  p->network = a->network;
  p->relay_tls = a->relay_tls;
  p->interface_filter = a->interface_filter;
  p->ip_filter = a->ip_filter;
  p->external_ip_mapper = a->external_ip_mapper;
  p->internal = ai;
  p->gathering_state = a->gathering_state;
  p->candidate_notice_cell = ai->candidate_notice_cell;
  asio::co_spawn(ai->ex, agent_gather::gather_candidates_internal(std::move(p)), asio::detached);
  return {};
}

}  // namespace agent

namespace agent_gather {
namespace {

void spawn(const Params& p, qm::Task<void> t) { asio::co_spawn(p->internal->ex, std::move(t), asio::detached); }

// The agent's done signal, closed when the agent closes; none once it has.
std::optional<qm::Chan<char>> done_signal(const InternalPtr& ai) {
  std::lock_guard lk(ai->done_mu);
  return ai->done_tx;
}

// Closes a relay client whose allocation is still under way when the agent
// closes: a relay that never answers would otherwise keep the task, and
// through it the whole agent, for the client's full transaction limit, and
// past the end of the process.
qm::Task<void> close_client_with_agent(qm::Chan<char> done, qm::Chan<char> finished, turn::ClientPtr client) {
  auto r = co_await (done.ready() || finished.ready());
  if (r.index() == 0) co_await client->close();
}

struct CloseOnExit {
  qm::Chan<char> ch;
  ~CloseOnExit() { ch.close(); }
};

}  // namespace

qm::Task<void> gather_candidates_internal(Params p) {
  co_await agent_internal::set_gathering_state(p->candidate_notice_cell, p->gathering_state,
                                               GatheringState::Gathering);
  WaitGroup wg;
  for (auto t : p->candidate_types) {
    switch (t) {
      case CandidateType::Host:
        spawn(p, p->udp_network.is_mux() ? gather_host_candidates_udp_mux(p, wg.worker())
                                         : gather_host_candidates(p, wg.worker()));
        break;
      case CandidateType::ServerReflexive:
        if (p->udp_network.is_mux()) break;
        spawn(p, gather_srflx_candidates(p, wg.worker()));
        if (p->external_ip_mapper && p->external_ip_mapper->candidate_type == CandidateType::ServerReflexive)
          spawn(p, gather_srflx_mapped_candidates(p, wg.worker()));
        break;
      case CandidateType::Relay:
        spawn(p, gather_relay_candidates(p, wg.worker()));
        break;
      default:
        break;
    }
  }
  co_await wg.wait();
  co_await agent_internal::set_gathering_state(p->candidate_notice_cell, p->gathering_state,
                                               GatheringState::Complete);
}

qm::Task<void> gather_host_candidates(Params p, Worker w) {
  auto& net = *p->network;
  bool mdns_names = p->mdns_mode == MdnsMode::QueryAndGather;
  for (auto& ip : util::local_interfaces(net, p->interface_filter, p->ip_filter, p->network_types)) {
    IpAddr mapped = ip;
    if (!mdns_names && p->external_ip_mapper && p->external_ip_mapper->candidate_type == CandidateType::Host) {
      if (auto e = agent::find_external_ip(*p->external_ip_mapper, ip_text(ip))) mapped = *e;
    }
    std::string address = mdns_names ? p->mdns_host_name : ip_text(mapped);
    auto conn = util::listen_udp_in_port_range(net, p->udp_network.port_max, p->udp_network.port_min,
                                               SocketAddr(ip, 0));
    if (!conn) continue;
    auto local = (*conn)->local_addr();
    if (!local) {
      (void)co_await (*conn)->close();
      continue;
    }
    CandidateHostConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = address;
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = *conn;
    auto made = candidate::new_host_candidate(std::move(cfg));
    if (!made) {
      (void)co_await (*conn)->close();
      continue;
    }
    if (mdns_names && !(*made)->set_ip(ip)) {
      (void)co_await (*conn)->close();
      continue;
    }
    auto c = candidate::new_candidate_handle(std::move(*made));
    if (!co_await agent_internal::add_candidate(p->internal, c)) (void)co_await c->close();
  }
}

qm::Task<void> gather_host_candidates_udp_mux(Params p, Worker w) {
  std::vector<NetworkType> udp;
  for (auto t : p->network_types)
    if (t == NetworkType::Udp4 || t == NetworkType::Udp6) udp.push_back(t);
  auto addrs = util::local_interfaces(*p->network, p->interface_filter, p->ip_filter, udp);
  if (p->external_ip_mapper && p->external_ip_mapper->candidate_type == CandidateType::Host) {
    std::vector<IpAddr> mapped;
    for (auto& a : addrs)
      if (auto e = agent::find_external_ip(*p->external_ip_mapper, ip_text(a))) mapped.push_back(*e);
    addrs = std::move(mapped);
  }
  if (addrs.empty()) co_return;
  std::string ufrag;
  {
    std::lock_guard lk(p->internal->credentials_mu);
    ufrag = p->internal->credentials.local_ufrag;
  }
  auto conn = p->udp_network.mux->get_conn(ufrag);
  if (!conn) co_return;
  auto local = (*conn)->local_addr();
  if (!local) co_return;
  for (auto& a : addrs) {
    CandidateHostConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = ip_text(a);
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = *conn;
    auto made = candidate::new_host_candidate(std::move(cfg));
    if (!made) co_return;
    auto c = candidate::new_candidate_handle(std::move(*made));
    if (!co_await agent_internal::add_candidate(p->internal, c)) co_return;
  }
}

qm::Task<void> gather_srflx_candidates(Params p, Worker w) {
  WaitGroup wg;
  for (auto nt : p->network_types) {
    if (nt == NetworkType::Tcp4 || nt == NetworkType::Tcp6) continue;
    for (auto& u : p->urls) spawn(p, query_srflx_address(p, nt, u, wg.worker()));
  }
  co_await wg.wait();
}

qm::Task<void> query_srflx_address(Params p, NetworkType nt, IceUrl url, Worker w) {
  bool v4 = nt == NetworkType::Udp4 || nt == NetworkType::Tcp4;
  auto& net = *p->network;
  auto& clock = p->internal->clk();
  // Name resolution is bounded like the query itself.
  auto resolved = co_await qm::within(clock, kStunGatherTimeout, net.resolve(url.host, url.port));
  if (!resolved || !*resolved) co_return;
  std::optional<IpAddr> server_ip;
  for (auto& a : **resolved)
    if (a.is_v4() == v4) {
      server_ip = a;
      break;
    }
  if (!server_ip) co_return;
  SocketAddr any(v4 ? IpAddr(boost::asio::ip::address_v4::any()) : IpAddr(boost::asio::ip::address_v6::any()), 0);
  auto conn = util::listen_udp_in_port_range(net, p->udp_network.port_max, p->udp_network.port_min, any);
  if (!conn) co_return;
  auto fail = [&]() -> qm::Task<void> { (void)co_await (*conn)->close(); };
  auto mapped = co_await util::get_xormapped_addr(*conn, SocketAddr(*server_ip, url.port), kStunGatherTimeout, clock);
  if (!mapped) {
    co_await fail();
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) {
    co_await fail();
    co_return;
  }
  CandidateSrflxConfig cfg;
  cfg.base.network = std::string(to_string(nt));
  cfg.base.address = ip_text(mapped->address());
  cfg.base.port = mapped->port();
  cfg.base.component = 1;
  cfg.base.conn = *conn;
  cfg.rel_addr = ip_text(local->address());
  cfg.rel_port = local->port();
  auto made = candidate::new_srflx_candidate(std::move(cfg));
  if (!made) {
    co_await fail();
    co_return;
  }
  auto c = candidate::new_candidate_handle(std::move(*made));
  if (!co_await agent_internal::add_candidate(p->internal, c)) (void)co_await c->close();
}

qm::Task<void> gather_srflx_mapped_candidates(Params p, Worker w) {
  WaitGroup wg;
  for (auto nt : p->network_types) {
    if (nt == NetworkType::Tcp4 || nt == NetworkType::Tcp6) continue;
    spawn(p, add_srflx_mapped_candidate(p, nt, wg.worker()));
  }
  co_await wg.wait();
}

qm::Task<void> add_srflx_mapped_candidate(Params p, NetworkType nt, Worker w) {
  bool v4 = nt == NetworkType::Udp4 || nt == NetworkType::Tcp4;
  SocketAddr any(v4 ? IpAddr(boost::asio::ip::address_v4::any()) : IpAddr(boost::asio::ip::address_v6::any()), 0);
  auto conn = util::listen_udp_in_port_range(*p->network, p->udp_network.port_max, p->udp_network.port_min, any);
  if (!conn) co_return;
  auto local = (*conn)->local_addr();
  std::optional<IpAddr> ext;
  if (local && p->external_ip_mapper)
    if (auto e = agent::find_external_ip(*p->external_ip_mapper, ip_text(local->address()))) ext = *e;
  if (!ext) {
    (void)co_await (*conn)->close();
    co_return;
  }
  CandidateSrflxConfig cfg;
  cfg.base.network = std::string(to_string(nt));
  cfg.base.address = ip_text(*ext);
  cfg.base.port = local->port();
  cfg.base.component = 1;
  cfg.base.conn = *conn;
  cfg.rel_addr = ip_text(local->address());
  cfg.rel_port = local->port();
  auto made = candidate::new_srflx_candidate(std::move(cfg));
  if (!made) {
    (void)co_await (*conn)->close();
    co_return;
  }
  auto c = candidate::new_candidate_handle(std::move(*made));
  if (!co_await agent_internal::add_candidate(p->internal, c)) (void)co_await c->close();
}

qm::Task<void> gather_relay_candidates(Params p, Worker w) {
  WaitGroup wg;
  for (auto& u : p->urls) {
    bool turn = u.scheme == SchemeType::Turn || u.scheme == SchemeType::Turns;
    if (!turn || u.username.empty() || u.password.empty()) continue;
    auto task = [](Params p, IceUrl u, Worker w) -> qm::Task<void> {
      (void)co_await gather_relay_for_url(std::move(p), std::move(u), "udp4", std::move(w));
    };
    spawn(p, task(p, u, wg.worker()));
  }
  co_await wg.wait();
}

qm::Task<IceResult<void>> gather_relay_for_url(Params p, IceUrl url, std::string network, Worker w) {
  auto& net = *p->network;
  auto& clock = p->internal->clk();
  const std::string server = url.host + ":" + std::to_string(url.port);
  auto done = done_signal(p->internal);
  if (!done) co_return IceResult<void>{};
  PacketConnPtr conn;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
  if (url.proto == ProtoType::Udp && url.scheme == SchemeType::Turn) {
    auto bound = net.bind_udp(SocketAddr(boost::asio::ip::address_v4::any(), 0));
    if (!bound) co_return IceResult<void>{};
    conn = *bound;
    auto local = conn->local_addr();
    if (!local) {
      (void)co_await conn->close();
      co_return ice_fail(IceErrorCode::Util, local.error().text);
    }
    rel_addr = ip_text(local->address());
    rel_port = local->port();
  } else if (url.proto == ProtoType::Tcp && url.scheme == SchemeType::Turns && !net.is_simulated()) {
    if (!p->relay_tls) co_return IceResult<void>{};
    auto tls = co_await turns::connect_relay(url.host, url.port, *p->relay_tls, clock, *done);
    if (!tls) co_return IceResult<void>{};
    conn = *tls;
    auto local = conn->local_addr();
    if (!local) co_return IceResult<void>{};
    rel_addr = ip_text(local->address());
    rel_port = local->port();
  } else {
    co_return IceResult<void>{};
  }
  turn::ClientConfig cfg;
  cfg.turn_server = server;
  cfg.username = url.username;
  cfg.password = url.password;
  cfg.conn = conn;
  cfg.net = p->network;
  cfg.clock = &clock;
  auto client = co_await turn::create(std::move(cfg));
  if (!client) {
    (void)co_await conn->close();
    co_return IceResult<void>{};
  }
  if (!(*client)->listen()) {
    co_await (*client)->close();
    co_return IceResult<void>{};
  }
  CloseOnExit finished{qm::Chan<char>(p->internal->ex)};
  spawn(p, close_client_with_agent(*done, finished.ch, *client));
  auto relay = co_await (*client)->allocate();
  if (!relay) {
    co_await (*client)->close();
    // An allocation cut short by the agent's close is no fault of the relay.
    if (!p->internal->is_closed())
      qm::err_line("Quillmere: relay allocation at " + server + " failed: " + relay.error().display());
    co_return IceResult<void>{};
  }
  qm::err_line("Quillmere: relay allocation is ready at " + server);
  auto relayed = (*relay)->local_addr();
  CandidateRelayConfig rc;
  rc.base.network = network;
  rc.base.address = relayed ? ip_text(relayed->address()) : std::string();
  rc.base.port = relayed ? relayed->port() : 0;
  rc.base.component = 1;
  rc.base.conn = *relay;
  rc.rel_addr = rel_addr;
  rc.rel_port = rel_port;
  rc.relay_client = *client;
  auto made = candidate::new_relay_candidate(std::move(rc));
  if (!made) {
    (void)co_await (*relay)->close();
    co_await (*client)->close();
    co_return IceResult<void>{};
  }
  auto c = candidate::new_candidate_handle(std::move(*made));
  auto added = co_await agent_internal::add_candidate(p->internal, c);
  if (!added) (void)co_await c->close();
  co_return IceResult<void>{};
}

}  // namespace agent_gather
}  // namespace ice
