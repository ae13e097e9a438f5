#include <gtest/gtest.h>

#include "agent_fixture.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

IceErrorCode new_agent_error(AgentFixture& f, IceAgentConfig c) {
  auto r = f.loop.run(agent::new_agent(std::move(c)));
  return r ? IceErrorCode::ErrUnknownType : r.error().code();
}

}  // namespace

TEST(AgentNew, DefaultsAndChecks) {
  AgentFixture f;
  auto c = f.config();
  c.local_ufrag.clear();
  c.local_pwd.clear();
  c.keepalive_interval = Duration::zero();
  auto a = f.make(c);
  ASSERT_TRUE(a);
  auto& ai = *a->internal;
  EXPECT_EQ(a->mdns_host_name.size(), 36u + 6u);
  EXPECT_TRUE(a->mdns_host_name.ends_with(".local"));
  EXPECT_EQ(a->mdns_host_name[14], '4');
  EXPECT_EQ(ai.check_interval, 200ms);
  EXPECT_EQ(ai.keepalive_interval, Duration::zero());
  EXPECT_EQ(ai.disconnected_timeout, 5s);
  EXPECT_EQ(ai.failed_timeout, 25s);
  EXPECT_EQ(ai.max_binding_requests, 7);
  EXPECT_EQ(ai.srflx_acceptance_wait, 500ms);
  EXPECT_EQ(a->gathering(), GatheringState::New);
  EXPECT_EQ(a->connection_state(), ConnectionState::New);
  auto [uf, pw] = f.loop.run(agent::local_credentials(a));
  EXPECT_EQ(uf.size(), 16u);
  EXPECT_EQ(pw.size(), 32u);
  EXPECT_EQ(uf.find_first_not_of(ice::kLetters), std::string::npos);
  EXPECT_TRUE(f.loop.run(agent::close(a)));

  struct Bad {
    std::function<void(IceAgentConfig&)> edit;
    IceErrorCode code;
  } bad[] = {
      {[](IceAgentConfig& c) { c.mdns_host_name = "a.b.local"; }, IceErrorCode::ErrInvalidMulticastDnshostName},
      {[](IceAgentConfig& c) { c.mdns_host_name = "host.LOCAL"; }, IceErrorCode::ErrInvalidMulticastDnshostName},
      {[](IceAgentConfig& c) {
         c.lite = true;
         c.candidate_types.clear();
       },
       IceErrorCode::ErrLiteUsingNonHostCandidates},
      {[](IceAgentConfig& c) { c.urls = {*url::parse_url("stun:192.0.2.1")}; }, IceErrorCode::ErrUselessUrlsProvided},
      {[](IceAgentConfig& c) { c.local_ufrag = "ab"; }, IceErrorCode::ErrLocalUfragInsufficientBits},
      {[](IceAgentConfig& c) { c.local_pwd = "fifteen-bytes!!"; }, IceErrorCode::ErrLocalPwdInsufficientBits},
      {[](IceAgentConfig& c) { c.external_ips = {"203.0.113.5/x"}; }, IceErrorCode::ErrInvalidNat1to1IpMapping},
      {[](IceAgentConfig& c) { c.check_interval = -1ms; }, IceErrorCode::ErrNegativeDuration},
      {[](IceAgentConfig& c) { c.failed_timeout = -1ns; }, IceErrorCode::ErrNegativeDuration},
      {[](IceAgentConfig& c) { c.disconnected_timeout = -5s; }, IceErrorCode::ErrNegativeDuration},
      {[](IceAgentConfig& c) { c.keepalive_interval = -2s; }, IceErrorCode::ErrNegativeDuration},
      {[](IceAgentConfig& c) { c.relay_acceptance_wait = -1ms; }, IceErrorCode::ErrNegativeDuration},
  };
  for (auto& b : bad) {
    auto c = f.config();
    b.edit(c);
    EXPECT_EQ(new_agent_error(f, c), b.code) << error_name(b.code);
  }
  auto ok = f.config();
  ok.mdns_host_name = ".local";
  ok.candidate_types = {CandidateType::Relay};
  ok.urls = {*url::parse_url("stun:192.0.2.1")};
  auto b = f.make(ok);
  ASSERT_TRUE(b);
  f.loop.run([&]() -> qm::Task<void> { (void)co_await agent::close(b); }());
}

TEST(AgentOps, RestartCloseAndStateNotices) {
  AgentFixture f;
  auto a = f.make(f.config());
  std::vector<ConnectionState> states;
  agent::set_state_handler(a, [&](ConnectionState s) -> qm::Task<void> {
    states.push_back(s);
    co_return;
  });
  EXPECT_TRUE(f.loop.run(agent::restart(a, "abc", "0123456789abcdef")));
  EXPECT_EQ(f.loop.run(agent::local_credentials(a)).first, "abc");
  EXPECT_EQ(f.loop.run(agent::restart(a, "ab", "0123456789abcdef")).error().code(),
            IceErrorCode::ErrLocalUfragInsufficientBits);
  EXPECT_EQ(f.loop.run(agent::restart(a, "abc", "0123456789abcde")).error().code(),
            IceErrorCode::ErrLocalPwdInsufficientBits);
  EXPECT_EQ(f.loop.run(agent::local_credentials(a)).first, "abc");

  EXPECT_EQ(f.loop.run(agent::set_remote_credentials(a, "", "x")).error().code(), IceErrorCode::ErrRemoteUfragEmpty);
  EXPECT_EQ(f.loop.run(agent::set_remote_credentials(a, "x", "")).error().code(), IceErrorCode::ErrRemotePwdEmpty);
  EXPECT_TRUE(f.loop.run(agent::set_remote_credentials(a, "ru", "rp")));
  EXPECT_EQ(f.loop.run(agent::remote_credentials(a)), (std::pair<std::string, std::string>{"ru", "rp"}));

  EXPECT_TRUE(f.loop.run(agent::close(a)));
  EXPECT_EQ(f.loop.run(agent::close(a)).error().code(), IceErrorCode::ErrClosed);
  EXPECT_EQ(states, std::vector<ConnectionState>{ConnectionState::Closed});
  // A closed agent refuses a restart before touching its gathering state.
  a->gathering_state->store(static_cast<std::uint8_t>(GatheringState::Complete));
  EXPECT_EQ(f.loop.run(agent::restart(a, "", "")).error().code(), IceErrorCode::ErrClosed);
  EXPECT_EQ(a->gathering(), GatheringState::Complete);
}

TEST(AgentOps, RemoteCandidatesThatAreIgnoredAndAdded) {
  AgentFixture f;
  auto a = f.make(f.config());
  auto parse = [](const char* l) { return candidate::new_candidate_handle(std::move(*candidate::parse_candidate_line(l))); };
  agent::add_remote_candidate(a, parse("1 1 udp 1 peer.local 5000 typ host"));
  agent::add_remote_candidate(a, parse("2 1 tcp 1 10.0.0.2 9 typ host tcptype active"));
  agent::add_remote_candidate(a, parse("3 1 tcp 1 10.0.0.2 9000 typ host tcptype passive"));
  agent::add_remote_candidate(a, parse("4 1 udp 1 10.0.0.2 5000 typ host"));
  agent::add_remote_candidate(a, parse("4 1 udp 1 10.0.0.2 5000 typ host"));  // equal: kept once
  f.loop.drain();
  auto& rc = a->internal->remote_candidates;
  EXPECT_EQ(rc[NetworkType::Udp4].size(), 1u);
  EXPECT_EQ(rc[NetworkType::Tcp4].size(), 1u);
  EXPECT_EQ(rc[NetworkType::Tcp4][0]->tcp_type(), TcpType::Passive);
  (void)f.loop.run(agent::close(a));
}

TEST(AgentGather, HostCandidatesAndTheEndNotice) {
  AgentFixture f;
  auto net = f.vnet->add_host({nic("eth0", "10.0.0.5"), nic("wlan0", "10.0.0.5"),
                               NetInterface{"eth1", {{asio::ip::make_address("2001:db8::5"), 64}}}});
  auto c = f.config();
  c.network = net;
  c.network_types = {NetworkType::Udp4, NetworkType::Udp6};
  auto a = f.make(c);
  std::vector<CandidatePtr> got;
  int ends = 0;
  EXPECT_EQ(agent::gather_candidates(a).error().code(), IceErrorCode::ErrNoOnCandidateHandler);
  agent::set_candidate_handler(a, [&](CandidatePtr c) -> qm::Task<void> {
    if (c) got.push_back(c);
    else ++ends;
    co_return;
  });
  EXPECT_TRUE(agent::gather_candidates(a));
  EXPECT_EQ(agent::gather_candidates(a).error().code(), IceErrorCode::ErrMultipleGatherAttempted);
  f.loop.drain();
  ASSERT_EQ(got.size(), 2u);  // one per address, loopback skipped, the shared address once
  EXPECT_EQ(got[0]->address(), "10.0.0.5");
  EXPECT_EQ(got[1]->network_type(), NetworkType::Udp6);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(a->gathering(), GatheringState::Complete);
  EXPECT_EQ(f.loop.run(agent::local_candidates(a)).size(), 2u);
  (void)f.loop.run(agent::close(a));
}

TEST(AgentGather, PortRangeAndOneToOneNat) {
  AgentFixture f;
  auto net = f.vnet->add_host({nic("eth0", "10.0.0.5"), nic("eth1", "10.0.1.5")});
  auto c = f.config();
  c.network = net;
  c.udp_network.port_min = c.udp_network.port_max = 18741;
  c.external_ips = {"203.0.113.9"};
  c.external_ip_candidate_type = CandidateType::Host;
  auto a = f.make(c);
  auto got = f.gather(a);
  // Both map to the same external address and port: the second is a duplicate.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->address(), "203.0.113.9");
  EXPECT_EQ(got[0]->port(), 18741);
  (void)f.loop.run(agent::close(a));

  EXPECT_EQ(util::listen_udp_in_port_range(*net, 5000, 6000, sa("10.0.0.5", 0)).error().code(), IceErrorCode::ErrPort);
  auto held = util::listen_udp_in_port_range(*net, 20001, 20000, sa("10.0.0.5", 0));
  auto second = util::listen_udp_in_port_range(*net, 20001, 20000, sa("10.0.0.5", 0));
  auto third = util::listen_udp_in_port_range(*net, 20001, 20000, sa("10.0.0.5", 0));
  ASSERT_TRUE(held && second);
  EXPECT_NE((*held)->local_addr()->port(), (*second)->local_addr()->port());
  EXPECT_EQ(third.error().code(), IceErrorCode::ErrPort);
}

TEST(AgentConnTest, RefusalsBeforeAPairAndAfterClose) {
  AgentFixture f;
  auto a = f.make(f.config());
  auto conn = a->internal->agent_conn;
  std::uint8_t stun_like[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  std::uint8_t data[4] = {1, 2, 3, 4};
  f.loop.run([&]() -> qm::Task<void> {
    EXPECT_EQ(*co_await conn->send(data), 0u);
    EXPECT_EQ((co_await conn->send(stun_like)).error().text, "ErrIceWriteStunMessage");
    EXPECT_EQ((co_await conn->connect(SocketAddr())).error().text, "Not applicable");
    EXPECT_EQ((co_await conn->send_to(data, SocketAddr())).error().text, "Not applicable");
    std::uint8_t buf[8];
    EXPECT_EQ((co_await conn->recv_from(buf)).error().text, "Not applicable");
    EXPECT_TRUE(co_await conn->close());
  }());
  EXPECT_EQ(conn->local_addr().error().kind, qm::ErrorKind::addr_not_available);
  EXPECT_EQ(conn->local_addr().error().text, "Addr Not Available");
  EXPECT_FALSE(conn->remote_addr());

  // Packets queue whole; a short read drops the rest of one packet only.
  std::vector<std::uint8_t> big(150, 7), small(3, 9);
  ASSERT_TRUE(conn->data_buffer.push(big));
  ASSERT_TRUE(conn->data_buffer.push(small));
  f.loop.run([&]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(100);
    EXPECT_EQ((co_await conn->recv(buf)).error().text, "buffer: short");
    EXPECT_EQ(*co_await conn->recv(buf), 3u);
  }());
  std::vector<std::uint8_t> huge(PacketQueue::kDataBufferLimit + 1);
  EXPECT_FALSE(conn->data_buffer.push(huge));

  std::optional<qm::Result<std::size_t>> waiting;
  f.loop.spawn([&]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(100);
    waiting = co_await conn->recv(buf);
  });
  f.loop.drain();
  ASSERT_TRUE(f.loop.run(agent::close(a)));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->error().text, "buffer: closed");
  f.loop.run([&]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(100);
    EXPECT_EQ((co_await conn->recv(buf)).error().text, "Conn is closed");
    EXPECT_EQ((co_await conn->send(data)).error().text, "Conn is closed");
  }());
}

// A dial or accept still waiting for a pair ends with the agent's close,
// not only with its caller's cancel, and keeps nothing of the agent.
TEST(AgentConnTest, ACloseEndsAWaitingDialOrAccept) {
  for (bool dial : {true, false}) {
    SCOPED_TRACE(dial ? "dial" : "accept");
    AgentFixture f;
    auto a = f.make(f.config());
    ASSERT_EQ(f.gather(a).size(), 1u);
    std::optional<IceResult<AgentConnPtr>> got;
    qm::Chan<char> cancel(f.loop.io.get_executor());
    f.loop.spawn([&, a]() -> qm::Task<void> {
      if (dial) got = co_await agent_transport::dial(a, cancel, f.peer_ufrag, f.peer_pwd);
      else got = co_await agent_transport::accept(a, cancel, f.peer_ufrag, f.peer_pwd);
    });
    f.loop.advance(f.clock, 1s, 100ms);
    ASSERT_FALSE(got);
    std::weak_ptr<IceAgentInternal> internal = a->internal;
    EXPECT_TRUE(f.loop.run(agent::close(a)));
    a.reset();
    f.loop.drain();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error().code(), IceErrorCode::ErrClosed);
    EXPECT_TRUE(internal.expired());
  }
}

TEST(Pairs, PriorityAndBestPairRules) {
  EXPECT_EQ(pair_priority(5, 5), (std::uint64_t(1) << 32 | 1) * 5);
  EXPECT_EQ(pair_priority(0xffffffffu, 0xffffffffu), ~std::uint64_t(0));
  EXPECT_EQ(pair_priority(7, 3) - pair_priority(3, 7), 1u);

  AgentFixture f;
  AgentConn conn;
  EXPECT_FALSE(conn.best_succeeded_pair());
  EXPECT_FALSE(conn.best_unfailed_pair());
  auto l = f.remote_host("10.0.0.1", 1), r1 = f.remote_host("10.0.0.2", 1), r2 = f.remote_host("10.0.0.3", 1);
  auto p1 = std::make_shared<CandidatePair>(l, r1, true), p2 = std::make_shared<CandidatePair>(l, r2, true);
  conn.append_pair(p1);
  conn.append_pair(p2);
  EXPECT_EQ(conn.best_unfailed_pair(), p1);  // equal priority: the first wins
  p1->set_state(CandidatePairState::Failed);
  EXPECT_EQ(conn.best_unfailed_pair(), p2);
  EXPECT_FALSE(conn.best_succeeded_pair());
  p2->set_state(CandidatePairState::Succeeded);
  EXPECT_EQ(conn.best_succeeded_pair(), p2);
  EXPECT_EQ(conn.find_pair(*l, *r2), p2);
}

TEST(PendingRequests, ExpireAtFourSeconds) {
  AgentFixture f;
  auto a = f.make(f.config());
  auto ai = a->internal;
  auto local = f.remote_host("10.0.0.1", 1), remote = f.remote_host("10.0.0.2", 2);
  auto send = [&](bool use) {
    auto req = agent_selector::build_check(ai, *local, true, use);
    auto tid = req.transaction_id;
    f.loop.run(agent_selector::send_binding_request(ai, req, local, remote));
    return tid;
  };
  auto t1 = send(true);
  f.clock.advance(3900ms);
  auto got = agent_selector::take_pending_request(ai, t1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->carried_use_candidate);
  EXPECT_EQ(got->destination, remote->addr());
  EXPECT_FALSE(agent_selector::take_pending_request(ai, t1));  // taken once
  auto t2 = send(false);
  f.clock.advance(4s);
  EXPECT_FALSE(agent_selector::take_pending_request(ai, t2));
  (void)f.loop.run(agent::close(a));
}

TEST(CheckLoop, TickRule) {
  using agent_internal::check_tick;
  auto z = Duration::zero();
  EXPECT_EQ(check_tick(ConnectionState::Checking, 50ms, 2s, 5s, 25s), 50ms);
  EXPECT_EQ(check_tick(ConnectionState::Connected, 50ms, 2s, 5s, 25s), 200ms);
  EXPECT_EQ(check_tick(ConnectionState::Checking, 1s, 2s, 5s, 25s), 200ms);
  EXPECT_EQ(check_tick(ConnectionState::Failed, 50ms, 2s, 100ms, 25s), 100ms);
  EXPECT_EQ(check_tick(ConnectionState::Connected, z, 80ms, z, z), 80ms);
}

TEST(AgentMdns, LocalNamesResolveAndOwnNameIsGathered) {
  AgentFixture f;
  auto answerer = mdns::create_mdns_conn(MdnsMode::QueryAndGather, "peer-x.local", "", *f.peer_net, f.clock,
                                         f.loop.io.get_executor());
  ASSERT_TRUE(answerer && *answerer);
  auto c = f.config();
  c.mdns_mode = MdnsMode::QueryOnly;
  auto a = f.make(c);
  ASSERT_TRUE(a->mdns_conn);
  agent::add_remote_candidate(
      a, candidate::new_candidate_handle(std::move(*candidate::parse_candidate_line("1 1 udp 1 peer-x.local 7000 typ host"))));
  agent::add_remote_candidate(
      a, candidate::new_candidate_handle(std::move(*candidate::parse_candidate_line("1 1 udp 1 nobody.local 7000 typ host"))));
  f.loop.drain();
  auto& rc = a->internal->remote_candidates[NetworkType::Udp4];
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0]->address(), "peer-x.local");
  EXPECT_EQ(rc[0]->addr(), sa("10.0.0.2", 7000));
  // The name that never answers gives up after its time limit.
  f.loop.advance(f.clock, kMdnsQueryTimeout + 1s, 500ms);
  EXPECT_EQ(rc.size(), 1u);
  (void)f.loop.run(agent::close(a));

  auto g = f.config();
  g.mdns_mode = MdnsMode::QueryAndGather;
  g.mdns_host_name = "me.local";
  auto b = f.make(g);
  auto got = f.gather(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->address(), "me.local");
  EXPECT_EQ(got[0]->addr().address(), asio::ip::make_address("10.0.0.1"));
  (void)f.loop.run(agent::close(b));
  f.loop.run((*answerer)->close());
  f.loop.run(b->mdns_conn->close());
  f.loop.run(a->mdns_conn->close());
}
