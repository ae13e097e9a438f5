#include <gtest/gtest.h>

#include "agent_fixture.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

// A controlled agent with one host candidate, the raw peer's address as its
// remote candidate, and accept running.
struct Controlled : AgentFixture {
  IceAgentPtr a;
  CandidatePtr local;
  std::shared_ptr<RawPeer> p;
  std::optional<IceResult<AgentConnPtr>> accepted;
  std::vector<ConnectionState> states;
  qm::Chan<char> cancel{asio::any_io_executor{}};

  void start(IceAgentConfig c) {
    a = make(std::move(c));
    agent::set_state_handler(a, [this](ConnectionState s) -> qm::Task<void> {
      states.push_back(s);
      co_return;
    });
    auto got = gather(a);
    ASSERT_EQ(got.size(), 1u);
    local = got[0];
    p = peer();
    agent::add_remote_candidate(a, remote_host("10.0.0.2", 7000));
    loop.spawn([this]() -> qm::Task<void> {
      accepted = co_await agent_transport::accept(a, cancel, peer_ufrag, peer_pwd);
    });
    loop.drain();
  }
  void start() { start(config()); }
  SocketAddr host_addr() const { return local->addr(); }
  ~Controlled() {
    cancel.close();
    if (a) loop.run([this]() -> qm::Task<void> { (void)co_await agent::close(a); }());
  }

  // Answers every check the agent sent so far.
  void answer_checks() {
    for (auto& [m, from] : p->take_stun())
      if (m.cls == stun::Class::request) p->send(loop, success(m, *p->sock->local_addr()), from);
  }
};

}  // namespace

TEST(Controlled, ChecksCarryTheRightCredentialsAndRole) {
  Controlled t;
  t.start();
  auto msgs = t.p->take_stun();
  ASSERT_FALSE(msgs.empty());  // the first pass comes at once
  auto& [m, from] = msgs[0];
  EXPECT_EQ(m.cls, stun::Class::request);
  EXPECT_EQ(stun::username(m), t.peer_ufrag + ":" + t.ufrag);
  EXPECT_TRUE(m.has(stun::attr::kIceControlled));
  EXPECT_FALSE(m.has(stun::attr::kIceControlling));
  EXPECT_TRUE(stun::check_integrity(m, t.peer_pwd));
  EXPECT_TRUE(stun::check_fingerprint(m));
  auto prio = m.get(stun::attr::kPriority);
  ASSERT_TRUE(prio);
  std::uint32_t v = std::uint32_t(prio->value[0]) << 24 | prio->value[1] << 16 | prio->value[2] << 8 | prio->value[3];
  EXPECT_EQ(v, t.local->priority());
  EXPECT_EQ(from, t.host_addr());
  EXPECT_EQ(t.states, (std::vector<ConnectionState>{ConnectionState::Checking}));
}

TEST(Controlled, NominationSelectsASucceededPairAndDataFlows) {
  Controlled t;
  t.start();
  // USE-CANDIDATE before the pair succeeded: no answer, one triggered check.
  t.p->take_stun();
  t.p->send(t.loop, t.request(true), t.host_addr());
  auto msgs = t.p->take_stun();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first.cls, stun::Class::request);
  EXPECT_FALSE(t.accepted);
  t.p->send(t.loop, t.success(msgs[0].first, *t.p->sock->local_addr()), t.host_addr());
  EXPECT_EQ(t.a->internal->agent_conn->checklist()[0]->get_state(), CandidatePairState::Succeeded);
  // The repeated nomination now selects the pair and is answered.
  t.p->send(t.loop, t.request(true), t.host_addr());
  ASSERT_TRUE(t.accepted && *t.accepted);
  auto resp = t.p->take_stun();
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].first.cls, stun::Class::success);
  EXPECT_TRUE(stun::check_integrity(resp[0].first, t.pwd));
  EXPECT_EQ(*stun::xor_mapped_address(resp[0].first), *t.p->sock->local_addr());
  EXPECT_EQ(t.states.back(), ConnectionState::Connected);

  auto conn = **t.accepted;
  EXPECT_EQ(*conn->remote_addr(), sa("10.0.0.2", 7000));
  EXPECT_EQ(*conn->local_addr(), t.host_addr());
  // Nineteen bytes with the cookie are data, not STUN.
  std::vector<std::uint8_t> pkt{1, 2, 3, 4, 0x21, 0x12, 0xa4, 0x42, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  t.p->send(t.loop, pkt, t.host_addr());
  auto r = t.loop.run([&]() -> qm::Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(100);
    auto n = co_await conn->recv(buf);
    buf.resize(n ? *n : 0);
    co_return buf;
  }());
  EXPECT_EQ(r, pkt);
  std::vector<std::uint8_t> out{5, 6, 7};
  t.loop.run([&]() -> qm::Task<void> { EXPECT_EQ(*co_await conn->send(out), 3u); }());
  ASSERT_EQ(t.p->inbox.size(), 1u);
  EXPECT_EQ(t.p->inbox[0].first, out);
}

TEST(Controlled, BadRequestsAreDroppedSilently) {
  Controlled t;
  t.start();
  t.p->take_stun();
  // Fragments in the wrong order, a wrong password, and the peer claiming
  // the controlled role too.
  t.p->send(t.loop, t.request(false, true, t.peer_ufrag + ":" + t.ufrag), t.host_addr());
  auto wrong = t.request(false);
  wrong[wrong.size() - 13] ^= 1;  // inside MESSAGE-INTEGRITY
  t.p->send(t.loop, wrong, t.host_addr());
  t.p->send(t.loop, t.request(false, false), t.host_addr());
  EXPECT_TRUE(t.p->take_stun().empty());
  // An undecodable datagram with the cookie never reaches the data buffer.
  std::vector<std::uint8_t> junk(24, 0);
  junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xa4, junk[7] = 0x42, junk[3] = 200;
  t.p->send(t.loop, junk, t.host_addr());
  EXPECT_EQ(t.a->internal->agent_conn->data_buffer.bytes(), 0u);
}

TEST(Controlled, RequestsFromNewAddressesMakePeerReflexiveCandidates) {
  Controlled t;
  t.start();
  t.p->take_stun();
  auto other = t.peer("10.0.0.2", 7001);
  other->send(t.loop, t.request(false), t.host_addr());
  other->send(t.loop, t.request(false), t.host_addr());  // found the second time
  auto& remotes = t.a->internal->remote_candidates[NetworkType::Udp4];
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[1]->candidate_type(), CandidateType::PeerReflexive);
  EXPECT_EQ(remotes[1]->port(), 7001);
  EXPECT_EQ(remotes[1]->priority(), 1862270975u);
  auto msgs = other->take_stun();
  // Each request: a success response, then a triggered check (and the new
  // pair's first check from the early pass its adding asked for).
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].first.cls, stun::Class::success);
  EXPECT_EQ(*stun::xor_mapped_address(msgs[0].first), sa("10.0.0.2", 7001));
  EXPECT_EQ(msgs[1].first.cls, stun::Class::request);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m.first.cls == stun::Class::success; }), 2);
}

TEST(Controlled, ResponsesMustComeFromWhereTheCheckWent) {
  Controlled t;
  t.start();
  auto msgs = t.p->take_stun();
  ASSERT_FALSE(msgs.empty());
  auto other = t.peer("10.0.0.2", 7002);
  agent::add_remote_candidate(t.a, t.remote_host("10.0.0.2", 7002));
  t.loop.drain();
  other->send(t.loop, t.success(msgs[0].first, sa("10.0.0.1", 1)), t.host_addr());
  for (auto& p : t.a->internal->agent_conn->checklist())
    EXPECT_NE(p->get_state(), CandidatePairState::Succeeded);
}

// Candidates carry no zone while a socket reports a link-local sender with
// its interface's scope: a response from there still answers the check.
TEST(Controlled, ResponsesFromLinkLocalAddressesMatchTheirZonelessCandidate) {
  auto v6 = [](const char* ip, unsigned long scope, std::uint16_t port) {
    auto a = asio::ip::make_address_v6(ip);
    a.scope_id(scope);
    return SocketAddr(a, port);
  };
  struct Case {
    const char* name;
    SocketAddr destination, source;
    bool matches;
  } cases[] = {
      {"zoneless candidate, scoped sender", v6("fe80::2", 0, 7000), v6("fe80::2", 3, 7000), true},
      {"same zone", v6("fe80::2", 3, 7000), v6("fe80::2", 3, 7000), true},
      {"other zone", v6("fe80::2", 2, 7000), v6("fe80::2", 3, 7000), false},
      {"other address", v6("fe80::2", 0, 7000), v6("fe80::3", 3, 7000), false},
      {"other port", v6("fe80::2", 0, 7000), v6("fe80::2", 3, 7001), false},
  };
  for (auto& c : cases) {
    Controlled t;
    t.start();
    auto checks = t.p->take_stun();
    ASSERT_FALSE(checks.empty());
    auto list = t.a->internal->agent_conn->checklist();
    ASSERT_EQ(list.size(), 1u);
    auto pair = list[0];
    pair->set_state(CandidatePairState::InProgress);
    auto tid = stun::new_transaction_id();
    {
      std::lock_guard lk(t.a->internal->pending_mu);
      t.a->internal->pending_requests.push_back({t.clock.now(), tid, c.destination, false});
    }
    auto req = checks[0].first;
    req.transaction_id = tid;
    auto answer = stun::decode(t.success(req, sa("10.0.0.1", 1)));
    ASSERT_TRUE(answer);
    t.loop.run(agent_selector::handle_success_response(t.a->internal, *answer, pair->local, pair->remote, c.source));
    EXPECT_EQ(pair->get_state() == CandidatePairState::Succeeded, c.matches) << c.name;
  }
}

TEST(Controlled, CheckingFailsAfterThirtySeconds) {
  Controlled t;
  t.start();
  t.loop.advance(t.clock, 29900ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Checking);
  // Eight checks by the pass, then the pair fails; nothing more is sent.
  auto msgs = t.p->take_stun();
  EXPECT_EQ(msgs.size(), 8u);
  EXPECT_EQ(t.a->internal->agent_conn->checklist()[0]->get_state(), CandidatePairState::Failed);
  t.loop.advance(t.clock, 400ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Failed);
  EXPECT_TRUE(t.a->internal->local_candidates.empty());
  EXPECT_FALSE(t.accepted);
  t.cancel.send(1);
  t.loop.drain();
  ASSERT_TRUE(t.accepted);
  EXPECT_EQ(t.accepted->error().code(), IceErrorCode::ErrCanceledByCaller);
}

TEST(Controlled, SilenceOnTheSelectedPairDisconnectsThenFails) {
  Controlled t;
  t.start();
  t.answer_checks();
  t.p->send(t.loop, t.request(true), t.host_addr());
  ASSERT_TRUE(t.accepted && *t.accepted);
  t.p->take_stun();
  t.loop.advance(t.clock, 4900ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  EXPECT_FALSE(t.p->take_stun().empty());  // keep-alive checks once heard_age > 2 s
  t.loop.advance(t.clock, 300ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Disconnected);
  // Heard again: connected at the next pass.
  t.answer_checks();
  t.loop.advance(t.clock, 200ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  t.loop.advance(t.clock, 30500ms, 500ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Failed);
  auto& s = t.states;
  EXPECT_EQ(std::count(s.begin(), s.end(), ConnectionState::Disconnected), 2);
  EXPECT_EQ(s.back(), ConnectionState::Failed);
}

// Silence is measured on the monotonic clock: setting the wall clock either
// way neither ends a live pair nor hides a dead one.
TEST(Controlled, WallClockJumpsChangeNothingAboutSilence) {
  for (auto jump : {qm::Clock::Dur(10min), qm::Clock::Dur(1h), -qm::Clock::Dur(1h), -qm::Clock::Dur(24h)}) {
    Controlled t;
    t.start();
    t.answer_checks();
    t.p->send(t.loop, t.request(true), t.host_addr());
    ASSERT_TRUE(t.accepted && *t.accepted);
    t.clock.set_wall(t.clock.wall() + std::chrono::duration_cast<qm::Clock::Wall::duration>(jump));
    t.loop.advance(t.clock, 1s, 100ms);
    EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected) << jump.count();
    t.loop.advance(t.clock, 4300ms, 100ms);
    EXPECT_EQ(t.a->connection_state(), ConnectionState::Disconnected) << jump.count();
    t.loop.advance(t.clock, 25s, 500ms);
    EXPECT_EQ(t.a->connection_state(), ConnectionState::Failed) << jump.count();
  }
}

// The peer's one address reaches the agent on two local candidates,
// 10.0.0.5 and 10.0.0.6. Both pairs succeed, and the peer's nomination of
// the first selects it; `paths` lists each selection's local address.
struct TwoPaths : Controlled {
  CandidatePtr five, six;
  AgentConnPtr conn;
  std::vector<std::string> paths;
  void connect_on_five() {
    auto c = config();
    c.network = vnet->add_host({nic("eth0", "10.0.0.5"), nic("eth1", "10.0.0.6")});
    a = make(c);
    agent::set_pair_handler(a, [this](CandidatePtr l, CandidatePtr) -> qm::Task<void> {
      paths.push_back(l->address());
      co_return;
    });
    auto got = gather(a);
    ASSERT_EQ(got.size(), 2u);
    five = got[0]->address() == "10.0.0.5" ? got[0] : got[1];
    six = five == got[0] ? got[1] : got[0];
    p = peer();
    agent::add_remote_candidate(a, remote_host("10.0.0.2", 7000));
    loop.spawn([this]() -> qm::Task<void> { accepted = co_await agent_transport::accept(a, cancel, peer_ufrag, peer_pwd); });
    loop.drain();
    answer_checks();
    p->send(loop, request(true), five->addr());
    ASSERT_TRUE(accepted && *accepted);
    conn = **accepted;
    ASSERT_EQ(*conn->local_addr(), five->addr());
  }
};

// The peer's one address reaches the agent on two local candidates: silence
// is per pair, and the peer's later nomination of the other pair moves the
// agent there, as when a direct path dies and the peer turns to a relay.
TEST(Controlled, SilenceIsPerPairAndALaterNominationMovesThePath) {
  TwoPaths t;
  ASSERT_NO_FATAL_FAILURE(t.connect_on_five());
  auto first = t.five, second = t.six;
  auto& conn = t.conn;
  auto& paths = t.paths;
  // From here the peer is heard only on the second pair: the first path is
  // dead both ways, and the keep-alive checks on it go unanswered.
  for (int i = 0; i < 6; ++i) {
    t.p->send(t.loop, t.request(false), second->addr());
    for (auto& [m, from] : t.p->take_stun())
      if (m.cls == stun::Class::request && from == second->addr())
        t.p->send(t.loop, t.success(m, *t.p->sock->local_addr()), from);
    t.loop.advance(t.clock, 1s, 100ms);
  }
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Disconnected) << "the first pair has been silent for 6 s";
  t.p->send(t.loop, t.request(true), second->addr());
  EXPECT_EQ(*conn->local_addr(), second->addr());
  t.loop.advance(t.clock, 200ms, 100ms);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(paths, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // Media follows the new pair.
  t.p->inbox.clear();
  std::vector<std::uint8_t> out{5, 6, 7};
  t.loop.run([&]() -> qm::Task<void> { EXPECT_EQ(*co_await conn->send(out), 3u); }());
  ASSERT_EQ(t.p->inbox.size(), 1u);
  EXPECT_EQ(t.p->inbox[0].second, second->addr());
  // A nomination of a pair that has not succeeded moves nothing.
  auto other = t.peer("10.0.0.2", 7009);
  other->send(t.loop, t.request(true), first->addr());
  EXPECT_EQ(*conn->local_addr(), second->addr());
}

// A path that once worked now carries only the peer's packets to us: the
// peer, ranking that pair above its choice, nominates it on every check,
// and nominates its own choice too. The selection stays put, and moves only
// once our own check on the other pair is answered again.
TEST(Controlled, ANominatedPairWhoseChecksGoUnansweredDoesNotTakeTheSelection) {
  TwoPaths t;
  ASSERT_NO_FATAL_FAILURE(t.connect_on_five());
  auto relay = t.five, direct = t.six;
  auto& conn = t.conn;
  ASSERT_EQ(t.paths.size(), 1u);
  // Our checks on the direct pair are lost from here on; those on the
  // relayed pair are answered.
  int direct_answers = 0, direct_checks = 0;
  auto answer_relay_checks = [&] {
    for (auto& [m, from] : t.p->take_stun()) {
      if (from == direct->addr()) ++(m.cls == stun::Class::request ? direct_checks : direct_answers);
      if (m.cls == stun::Class::request && from == relay->addr())
        t.p->send(t.loop, t.success(m, *t.p->sock->local_addr()), from);
    }
  };
  // Plain checks on both for a while...
  for (int i = 0; i < 10; ++i) {
    t.p->send(t.loop, t.request(false), i % 2 ? direct->addr() : relay->addr());
    answer_relay_checks();
    t.loop.advance(t.clock, 500ms, 100ms);
  }
  // ...then nominations of both, one after the other.
  direct_answers = direct_checks = 0;
  for (int i = 0; i < 24; ++i) {
    t.p->send(t.loop, t.request(true), i % 2 ? direct->addr() : relay->addr());
    answer_relay_checks();
    t.loop.advance(t.clock, 500ms, 100ms);
    EXPECT_EQ(*conn->local_addr(), relay->addr()) << "nomination " << i;
  }
  EXPECT_EQ(t.paths.size(), 1u);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  // Every nomination of the direct pair was answered and checked back.
  EXPECT_EQ(direct_answers, 12);
  EXPECT_EQ(direct_checks, 12);
  // Once such a check is answered again, the next nomination moves there.
  t.p->send(t.loop, t.request(true), direct->addr());
  t.answer_checks();
  EXPECT_EQ(*conn->local_addr(), relay->addr());
  t.p->send(t.loop, t.request(true), direct->addr());
  t.loop.drain();
  EXPECT_EQ(*conn->local_addr(), direct->addr());
  EXPECT_EQ(t.paths.size(), 2u);
}

// The peer moves us off a path that has just died one way, then nominates
// it again at once, as a browser does with the pair it ranks first. Our
// last answered check there came before the move, and so is no proof.
TEST(Controlled, ThePairThePeerJustMovedUsOffDoesNotTakeUsBack) {
  TwoPaths t;
  ASSERT_NO_FATAL_FAILURE(t.connect_on_five());
  auto direct = t.five, relay = t.six;
  auto& conn = t.conn;
  auto& paths = t.paths;
  // From here what we send on the direct path is lost.
  auto answer_relay_checks = [&] {
    for (auto& [m, from] : t.p->take_stun())
      if (m.cls == stun::Class::request && from == relay->addr())
        t.p->send(t.loop, t.success(m, *t.p->sock->local_addr()), from);
  };
  t.loop.advance(t.clock, 1s, 100ms);
  answer_relay_checks();
  t.p->send(t.loop, t.request(true), relay->addr());
  ASSERT_EQ(*conn->local_addr(), relay->addr()) << "the relay's check was answered a second ago";
  for (int i = 0; i < 8; ++i) {
    t.p->send(t.loop, t.request(true), i % 2 ? relay->addr() : direct->addr());
    answer_relay_checks();
    t.loop.advance(t.clock, 300ms, 100ms);
    EXPECT_EQ(*conn->local_addr(), relay->addr()) << "nomination " << i;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // A check sent there since, once answered, lets the next nomination move us.
  t.p->send(t.loop, t.request(true), direct->addr());
  t.answer_checks();
  t.p->send(t.loop, t.request(true), direct->addr());
  t.loop.drain();
  EXPECT_EQ(*conn->local_addr(), direct->addr());
}

// The peer's packets stop on our pair, and seconds later it nominates the
// other pair, whose last check of ours is long past: with our own pair
// silent past the disconnected time we follow at once, where waiting for a
// check of ours to come back would let the session's end come first.
TEST(Controlled, ANominationAfterOurPairFellSilentMovesAtOnce) {
  TwoPaths t;
  ASSERT_NO_FATAL_FAILURE(t.connect_on_five());
  auto direct = t.five, relay = t.six;
  auto& conn = t.conn;
  // Nothing of ours is answered from here. The peer is heard on our pair
  // for 5 s more, till the other pair's last check is long past...
  for (int i = 0; i < 5; ++i) {
    t.p->send(t.loop, t.request(false), direct->addr());
    (void)t.p->take_stun();
    t.loop.advance(t.clock, 1s, 100ms);
  }
  // ...then falls silent. Heard lately: the stale pair's nomination only
  // gets it checked.
  for (int i = 0; i < 3; ++i) {
    (void)t.p->take_stun();
    t.loop.advance(t.clock, 1s, 100ms);
  }
  t.p->send(t.loop, t.request(true), relay->addr());
  EXPECT_EQ(*conn->local_addr(), direct->addr()) << "3 s of silence";
  for (int i = 0; i < 4; ++i) {
    (void)t.p->take_stun();
    t.loop.advance(t.clock, 1s, 100ms);
  }
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Disconnected);
  t.p->send(t.loop, t.request(true), relay->addr());
  EXPECT_EQ(*conn->local_addr(), relay->addr()) << "7 s of silence";
}

// Once the peer falls silent, what arrives from its address on the pair
// keeps the agent connected only when it proves itself: a check made with
// our password, an answer to a check of ours still waiting for it, or a
// packet the layer above vouched for. Anything a stranger can forge the
// source of leaves the agent to disconnect as silence alone does.
TEST(Controlled, OnlyProvenPacketsKeepTheSelectedPairAlive) {
  struct Row {
    const char* name;
    bool keeps;
  };
  enum Kind {
    kIndication,
    kIndicationWithIntegrity,
    kRequestWithoutIntegrity,
    kRequestWithWrongIntegrity,
    kRequestOfAnotherUser,
    kRequest,
    kCopyOfAnOldRequest,
    kSuccessWithoutIntegrity,
    kSuccessWithWrongIntegrity,
    kCopyOfAnOldSuccess,
    kSuccessToOurCheck,
    kErrorWithIntegrity,
    kData,
    kConfirmedData,
  };
  const Row rows[] = {
      {"Binding indication", false},
      {"Binding indication with a valid integrity", false},
      {"Binding request without integrity", false},
      {"Binding request with a wrong integrity", false},
      {"Binding request of another user", false},
      {"Binding request with our password", true},
      {"a copy of a check already taken", false},
      {"success response without integrity", false},
      {"success response with a wrong integrity", false},
      {"a copy of an answer already taken", false},
      {"success response to a check of ours", true},
      {"error response with a valid integrity", false},
      {"data the layer above did not vouch for", false},
      {"data the layer above vouched for", true},
  };
  for (int k = 0; k < static_cast<int>(std::size(rows)); ++k) {
    const Row& row = rows[k];
    Controlled t;
    t.start();
    t.answer_checks();
    t.p->send(t.loop, t.request(true), t.host_addr());
    ASSERT_TRUE(t.accepted && *t.accepted) << row.name;
    auto conn = **t.accepted;
    // One answer to a check of ours, kept to be sent again later.
    std::vector<std::uint8_t> old_answer;
    t.loop.advance(t.clock, 2500ms, 100ms);
    for (auto& [m, from] : t.p->take_stun())
      if (m.cls == stun::Class::request && old_answer.empty()) {
        old_answer = t.success(m, *t.p->sock->local_addr());
        t.p->send(t.loop, old_answer, from);
      }
    ASSERT_FALSE(old_answer.empty()) << row.name;
    // One check of the viewer's, taken once, to be sent again later.
    const std::vector<std::uint8_t> old_request = t.request(false);
    t.p->send(t.loop, old_request, t.host_addr());
    const auto remote = conn->selected_pair()->remote;
    const auto remote_heard = remote->last_received();
    for (int step = 0; step < 40; ++step) {  // 8 s, well past the 5 s of silence that disconnects
      auto id = stun::new_transaction_id();
      std::vector<std::uint8_t> d;
      switch (k) {
        case kIndication: {
          stun::Builder b(stun::kMethodBinding, stun::Class::indication, id);
          d = b.bytes();
          break;
        }
        case kIndicationWithIntegrity: {
          stun::Builder b(stun::kMethodBinding, stun::Class::indication, id);
          b.add_integrity(t.pwd);
          b.add_fingerprint();
          d = b.bytes();
          break;
        }
        case kRequestWithoutIntegrity: {
          stun::Builder b(stun::kMethodBinding, stun::Class::request, id);
          b.add_text(stun::attr::kUsername, t.ufrag + ":" + t.peer_ufrag);
          b.add_u64(stun::attr::kIceControlling, 42);
          d = b.bytes();
          break;
        }
        case kRequestWithWrongIntegrity:
          d = t.request(false);
          d[d.size() - 13] ^= 1;  // inside MESSAGE-INTEGRITY
          break;
        case kRequestOfAnotherUser: d = t.request(false, true, t.ufrag + ":someone"); break;
        case kRequest: d = t.request(false); break;
        case kCopyOfAnOldRequest: d = old_request; break;
        case kSuccessWithoutIntegrity:
        case kSuccessWithWrongIntegrity:
        case kErrorWithIntegrity:
        case kSuccessToOurCheck: {
          // Each answers a check of ours that is waiting for it, when one is.
          stun::Message req;
          req.transaction_id = id;
          for (auto& [m, from] : t.p->take_stun())
            if (m.cls == stun::Class::request) req = m;
          stun::Builder b(stun::kMethodBinding, k == kErrorWithIntegrity ? stun::Class::error : stun::Class::success,
                          req.transaction_id);
          b.add_xor_address(stun::attr::kXorMappedAddress, *t.p->sock->local_addr());
          if (k == kErrorWithIntegrity) b.add(stun::attr::kErrorCode, std::vector<std::uint8_t>{0, 0, 4, 87});
          if (k != kSuccessWithoutIntegrity) b.add_integrity(k == kSuccessWithWrongIntegrity ? t.pwd : t.peer_pwd);
          d = b.bytes();
          break;
        }
        case kCopyOfAnOldSuccess: d = old_answer; break;
        case kData:
        case kConfirmedData: d = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(step), 0, 1, 7}; break;
      }
      t.p->send(t.loop, d, t.host_addr());
      if (k == kData || k == kConfirmedData) {
        t.loop.run([&]() -> qm::Task<void> {
          std::vector<std::uint8_t> buf(100);
          EXPECT_TRUE(co_await conn->recv(buf)) << row.name;
        }());
        if (k == kConfirmedData) conn->confirm_last_received();
      }
      t.loop.advance(t.clock, 200ms, 100ms);
    }
    EXPECT_EQ(t.a->connection_state(), row.keeps ? ConnectionState::Connected : ConnectionState::Disconnected) << row.name;
    // What reached the candidate from its address still refreshes its own
    // time, whoever sent it; only the pair's counts for consent.
    if (k == kIndication) {
      EXPECT_GT(remote->last_received(), remote_heard) << row.name;
    }
  }
}

namespace {

// A relayed connection as the agent sees one: reads wait on the relay
// client's queue, and a close first gives the allocation back, waiting up
// to two seconds on a relay that does not answer.
struct GiveBackConn final : PacketConn {
  qm::Clock* clock = nullptr;
  qm::Chan<std::vector<std::uint8_t>> in{asio::any_io_executor{}};
  qm::Task<qm::Result<void>> connect(SocketAddr) override { co_return qm::ok(); }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t>) override { co_return qm::fail("unused"); }
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t>) override {
    auto v = co_await in.recv();
    if (!v) co_return qm::fail(qm::ErrorKind::closed, "relay closed");
    co_return std::pair<std::size_t, SocketAddr>{0, sa("10.0.0.2", 7000)};
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override { co_return d.size(); }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, SocketAddr) override { co_return d.size(); }
  qm::Result<SocketAddr> local_addr() const override { return sa("10.0.0.9", 50000); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override {
    co_await clock->sleep_for(2s);
    in.close();
    co_return qm::ok();
  }
};

}  // namespace

// The layer above bounds the agent's close and gives up on it when a
// relay's give-back outlasts that bound: the agent and every task of it
// must still end, however short the bound was.
TEST(Controlled, ACloseCutShortByItsCallerStillFreesTheAgent) {
  for (auto bound : {0ms, 100ms, 1900ms, 2100ms, 5000ms}) {
    Controlled t;
    t.start();
    t.answer_checks();
    t.p->send(t.loop, t.request(true), t.host_addr());
    ASSERT_TRUE(t.accepted && *t.accepted);
    std::weak_ptr<GiveBackConn> relayed;
    {
      auto conn = std::make_shared<GiveBackConn>();
      conn->clock = &t.clock;
      relayed = conn;
      CandidateHostConfig hc;
      hc.base.network = "udp";
      hc.base.address = "10.0.0.9";
      hc.base.port = 50000;
      hc.base.component = 1;
      hc.base.conn = conn;
      auto c = candidate::new_candidate_handle(std::move(*candidate::new_host_candidate(std::move(hc))));
      ASSERT_TRUE(t.loop.run(agent_internal::add_candidate(t.a->internal, c)));
    }
    std::weak_ptr<IceAgentInternal> internal = t.a->internal;
    std::optional<bool> in_time;
    t.loop.spawn([a = t.a, bound, &in_time, &clock = t.clock]() -> qm::Task<void> {
      auto done = co_await qm::within(clock, bound, [](IceAgentPtr a) -> qm::Task<void> { (void)co_await agent::close(a); }(a));
      in_time = done;
    });
    t.a.reset();
    t.accepted.reset();
    t.local.reset();
    t.loop.advance(t.clock, 6s, 100ms);
    ASSERT_TRUE(in_time.has_value()) << bound.count();
    EXPECT_EQ(*in_time, bound > 2s) << bound.count();
    EXPECT_TRUE(internal.expired()) << "a close cut short after " << bound.count() << " ms left the agent behind";
    EXPECT_TRUE(relayed.expired()) << "a close cut short after " << bound.count() << " ms left the relayed connection behind";
  }
}

TEST(Controlled, ZeroTimeoutsNeverLeaveConnected) {
  Controlled t;
  auto c = t.config();
  c.disconnected_timeout = Duration::zero();
  c.failed_timeout = Duration::zero();
  c.keepalive_interval = Duration::zero();
  t.start(c);
  t.answer_checks();
  t.p->send(t.loop, t.request(true), t.host_addr());
  ASSERT_TRUE(t.accepted && *t.accepted);
  t.p->take_stun();
  t.loop.advance(t.clock, 60s, 1s);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  EXPECT_TRUE(t.p->take_stun().empty());  // no keep-alives
}

TEST(Controlling, NominatesAfterSuccessAndSelectsOnTheAnswer) {
  AgentFixture f;
  auto c = f.config();
  auto a = f.make(c);
  auto got = f.gather(a);
  ASSERT_EQ(got.size(), 1u);
  auto p = f.peer();
  agent::add_remote_candidate(a, f.remote_host("10.0.0.2", 7000));
  std::optional<IceResult<AgentConnPtr>> dialed;
  qm::Chan<char> cancel(asio::any_io_executor{});
  f.loop.spawn([&]() -> qm::Task<void> { dialed = co_await agent_transport::dial(a, cancel, f.peer_ufrag, f.peer_pwd); });
  f.loop.drain();
  auto msgs = p->take_stun();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].first.has(stun::attr::kIceControlling));
  EXPECT_FALSE(msgs[0].first.has(stun::attr::kUseCandidate));
  // A request carrying USE-CANDIDATE is a role conflict for a controlling agent.
  p->send(f.loop, f.request(true, false), got[0]->addr());
  EXPECT_TRUE(p->take_stun().empty());
  // Answering the plain check only marks the pair succeeded.
  p->send(f.loop, f.success(msgs[0].first, *p->sock->local_addr()), got[0]->addr());
  EXPECT_FALSE(dialed);
  f.loop.advance(f.clock, 200ms, 200ms);
  auto nom = p->take_stun();
  ASSERT_EQ(nom.size(), 1u);
  EXPECT_TRUE(nom[0].first.has(stun::attr::kUseCandidate));
  // The same request form every pass until answered, each with a new id.
  f.loop.advance(f.clock, 200ms, 200ms);
  auto again = p->take_stun();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].first.transaction_id, nom[0].first.transaction_id);
  p->send(f.loop, f.success(again[0].first, *p->sock->local_addr()), got[0]->addr());
  ASSERT_TRUE(dialed && *dialed);
  EXPECT_EQ(a->connection_state(), ConnectionState::Connected);
  // A second start is refused.
  auto twice = f.loop.run(agent_transport::accept(a, cancel, f.peer_ufrag, f.peer_pwd));
  EXPECT_EQ(twice.error().code(), IceErrorCode::ErrMultipleStart);
  cancel.close();
  (void)f.loop.run(agent::close(a));
}

TEST(Controlling, EmptyRemotePasswordLeavesTheStartPossible) {
  AgentFixture f;
  auto a = f.make(f.config());
  f.gather(a);
  qm::Chan<char> cancel(asio::any_io_executor{});
  auto r = f.loop.run(agent_transport::dial(a, cancel, f.peer_ufrag, ""));
  EXPECT_EQ(r.error().code(), IceErrorCode::ErrRemotePwdEmpty);
  EXPECT_EQ(a->connection_state(), ConnectionState::New);
  cancel.close();
  auto again = f.loop.run(agent_transport::dial(a, cancel, f.peer_ufrag, f.peer_pwd));
  EXPECT_EQ(again.error().code(), IceErrorCode::ErrCanceledByCaller);
  EXPECT_EQ(a->connection_state(), ConnectionState::Checking);
  (void)f.loop.run(agent::close(a));
}

TEST(Controlling, ServerReflexivePairsWaitTheirAcceptanceTime) {
  AgentFixture f;
  auto a = f.make(f.config());
  auto ai = a->internal;
  agent_selector::start(ai);
  CandidateSrflxConfig s;
  s.base.network = "udp";
  s.base.address = "203.0.113.4";
  s.base.component = 1;
  auto srflx = candidate::new_candidate_handle(std::move(*candidate::new_srflx_candidate(s)));
  auto hostc = f.remote_host("10.0.0.2", 1);
  f.clock.advance(1ns);
  EXPECT_TRUE(agent_selector::acceptance_wait_passed(ai, *hostc));
  EXPECT_FALSE(agent_selector::acceptance_wait_passed(ai, *srflx));
  f.clock.advance(500ms);
  EXPECT_TRUE(agent_selector::acceptance_wait_passed(ai, *srflx));
  (void)f.loop.run(agent::close(a));
}
