#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "pair.hpp"
#include "base/runtime.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

// A STUN server on the simulated network: answers every Binding request
// with the address it came from.
void stun_server(Loop& loop, const PacketConnPtr& sock) {
  loop.spawn([sock]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(1500);
    while (true) {
      auto r = co_await sock->recv_from(buf);
      if (!r) co_return;
      auto m = stun::decode(std::span<const std::uint8_t>(buf.data(), r->first));
      if (!m || m->cls != stun::Class::request) continue;
      stun::Builder b(stun::kMethodBinding, stun::Class::success, m->transaction_id);
      b.add_xor_address(stun::attr::kXorMappedAddress, r->second);
      (void)co_await sock->send_to(b.bytes(), r->second);
    }
  });
}


struct SimWorld {
  Loop loop;
  qm::ManualClock clock;
  std::shared_ptr<VNet> vnet = VNet::create();

  IceAgentConfig config(NetPtr net) {
    IceAgentConfig c;
    c.network = std::move(net);
    c.clock = &clock;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Host};
    return c;
  }
  IceAgentPtr make(IceAgentConfig c) {
    auto r = loop.run(agent::new_agent(std::move(c)));
    EXPECT_TRUE(r);
    return *r;
  }
  template <class F>
  void spawn(F f) {
    loop.spawn(std::move(f));
  }
  bool connect(Pair& p, qm::Clock::Dur limit = 10s) {
    start(*this, p);
    return loop.advance_until(clock, [&] { return p.ca && p.cb; }, limit);
  }
  void both_ways(Pair& p) {
    ASSERT_TRUE(*p.ca) << p.ca->error().display();
    ASSERT_TRUE(*p.cb) << p.cb->error().display();
    std::vector<std::uint8_t> x{0x16, 0xfe, 0xfd, 1, 2, 3}, y{0x80, 0x60, 9, 8};
    EXPECT_EQ(loop.run(send_recv(**p.ca, **p.cb, x)), x);
    EXPECT_EQ(loop.run(send_recv(**p.cb, **p.ca, y)), y);
  }
  void finish(Pair& p) {
    p.cancel.close();
    loop.run([&p]() -> qm::Task<void> {
      (void)co_await agent::close(p.a);
      (void)co_await agent::close(p.b);
    }());
  }
};

}  // namespace

TEST(Connect, TwoAgentsOnOneNetwork) {
  SimWorld w;
  Pair p;
  p.a = w.make(w.config(w.vnet->add_host({nic("eth0", "192.0.2.10")})));
  p.b = w.make(w.config(w.vnet->add_host({nic("eth0", "192.0.2.20")})));
  ASSERT_TRUE(w.connect(p));
  w.both_ways(p);
  EXPECT_EQ(p.a->selected_pair()->local->candidate_type(), CandidateType::Host);
  EXPECT_EQ(p.a->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(p.b->connection_state(), ConnectionState::Connected);
  // Media both ways needs no keep-alives, and the pair stays connected.
  w.loop.advance(w.clock, 3s, 100ms);
  EXPECT_EQ(p.b->connection_state(), ConnectionState::Connected);
  w.finish(p);
}

TEST(Connect, ThroughANatByPeerReflexiveCandidates) {
  SimWorld w;
  int lan = w.vnet->add_nat(asio::ip::make_address("203.0.113.1"));
  Pair p;
  p.a = w.make(w.config(w.vnet->add_host({nic("eth0", "10.0.0.2")}, lan)));
  p.b = w.make(w.config(w.vnet->add_host({nic("eth0", "198.51.100.2")})));
  ASSERT_TRUE(w.connect(p));
  w.both_ways(p);
  auto sel = p.b->selected_pair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote->candidate_type(), CandidateType::PeerReflexive);
  EXPECT_EQ(sel->remote->address(), "203.0.113.1");
  w.finish(p);
}

TEST(Connect, BothBehindNatsThroughServerReflexiveCandidates) {
  SimWorld w;
  auto server_net = w.vnet->add_host({nic("eth0", "198.51.100.10")});
  auto server = *server_net->bind_udp(sa("198.51.100.10", 3478));
  stun_server(w.loop, server);
  w.vnet->add_name("stun.test", asio::ip::make_address("198.51.100.10"));
  int lan_a = w.vnet->add_nat(asio::ip::make_address("203.0.113.1"));
  int lan_b = w.vnet->add_nat(asio::ip::make_address("203.0.113.2"));
  auto cfg = [&](NetPtr n) {
    auto c = w.config(std::move(n));
    c.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
    c.urls = {*url::parse_url("stun:stun.test:3478")};
    return c;
  };
  Pair p;
  p.a = w.make(cfg(w.vnet->add_host({nic("eth0", "10.0.0.2")}, lan_a)));
  p.b = w.make(cfg(w.vnet->add_host({nic("eth0", "10.0.1.2")}, lan_b)));
  ASSERT_TRUE(w.connect(p, 20s));
  w.both_ways(p);
  auto srflx = std::count_if(p.a_lines.begin(), p.a_lines.end(),
                             [](auto& l) { return l.starts_with("udp4 srflx 203.0.113.1:"); });
  EXPECT_EQ(srflx, 1) << ::testing::PrintToString(p.a_lines);
  EXPECT_TRUE(std::any_of(p.a_lines.begin(), p.a_lines.end(),
                          [](auto& l) { return l.ends_with(" related 0.0.0.0:" + l.substr(l.rfind(':') + 1)); }));
  EXPECT_EQ(p.a->gathering(), GatheringState::Complete);
  w.finish(p);
  w.loop.run(server->close());
}

TEST(Connect, ServerThatNeverAnswersCostsFiveSeconds) {
  SimWorld w;
  auto c = w.config(w.vnet->add_host({nic("eth0", "192.0.2.10")}));
  c.candidate_types = {CandidateType::ServerReflexive};
  c.urls = {*url::parse_url("stun:192.0.2.99")};
  auto a = w.make(c);
  int ends = 0;
  agent::set_candidate_handler(a, [&](CandidatePtr x) -> qm::Task<void> {
    if (!x) ++ends;
    co_return;
  });
  ASSERT_TRUE(agent::gather_candidates(a));
  w.loop.advance(w.clock, 4900ms, 100ms);
  EXPECT_EQ(ends, 0);
  w.loop.advance(w.clock, 200ms, 100ms);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(w.loop.run(agent::local_candidates(a)).empty());
  (void)w.loop.run(agent::close(a));
}

TEST(Connect, TwoAgentsOverLoopbackUdp) {
  auto rt = qm::Runtime::create(4);
  ASSERT_TRUE(rt);
  auto loopback_only = std::make_shared<std::function<bool(const IpAddr&)>>(
      [](const IpAddr& ip) { return ip == asio::ip::make_address("127.0.0.1"); });
  auto cfg = [&] {
    IceAgentConfig c;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Host};
    c.ip_filter = loopback_only;
    return c;
  };
  RuntimeDriver d{**rt};
  Pair p;
  p.a = *(*rt)->block_on(agent::new_agent(cfg()));
  p.b = *(*rt)->block_on(agent::new_agent(cfg()));
  start(d, p);
  auto connected = (*rt)->block_on([&]() -> qm::Task<bool> {
    for (int i = 0; i < 200; ++i) {
      if (p.ca && p.cb) co_return true;
      co_await qm::real_clock().sleep_for(50ms);
    }
    co_return false;
  }());
  ASSERT_TRUE(connected) << "a lines: " << ::testing::PrintToString(p.a_lines);
  ASSERT_TRUE(*p.ca && *p.cb);
  std::vector<std::uint8_t> x(1200, 0x17), y{0x80, 1, 2};
  EXPECT_EQ((*rt)->block_on(send_recv(**p.ca, **p.cb, x)), x);
  EXPECT_EQ((*rt)->block_on(send_recv(**p.cb, **p.ca, y)), y);
  EXPECT_EQ(p.a->selected_pair()->local->address(), "127.0.0.1");
  p.cancel.close();
  (*rt)->block_on([&]() -> qm::Task<void> {
    (void)co_await agent::close(p.a);
    (void)co_await agent::close(p.b);
  }());
}

namespace {

// Keeps a strand busy until released, then stops the runtime's io_context
// from inside it: what the strand was kept from running never runs, as when
// the runtime ends straight after a close, before the agent's own tasks had
// their turn to see it.
class StrandHold {
 public:
  explicit StrandHold(asio::any_io_executor ex) {
    asio::post(ex, [this, ex] {
      held_.set_value();
      go_.get_future().wait();
      static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).stop();
    });
    held_.get_future().wait();
  }
  void release() { go_.set_value(); }

 private:
  std::promise<void> held_, go_;
};

}  // namespace

TEST(Connect, ARuntimeEndedRightAfterTheClosesFreesTheAgents) {
  auto loopback_only = std::make_shared<std::function<bool(const IpAddr&)>>(
      [](const IpAddr& ip) { return ip == asio::ip::make_address("127.0.0.1"); });
  // a only gathered while b checks towards it, its accept still waiting; or
  // both connected, their checks down to keep-alives.
  for (bool connect : {false, true}) {
    SCOPED_TRACE(connect ? "connected" : "gathered and checking");
    std::weak_ptr<IceAgentInternal> ia, ib;
    {
      auto rt = qm::Runtime::create(4);  // two held, the closes on a third
      ASSERT_TRUE(rt);
      auto& r = **rt;
      RuntimeDriver d{r};
      Pair p;
      IceAgentConfig c;
      c.network_types = {NetworkType::Udp4};
      c.candidate_types = {CandidateType::Host};
      c.ip_filter = loopback_only;
      c.is_controlling = true;
      p.a = *r.block_on(agent::new_agent(c));
      c.is_controlling = false;
      p.b = *r.block_on(agent::new_agent(c));
      ia = p.a->internal;
      ib = p.b->internal;
      if (connect) {
        start(d, p);
      } else {
        trickle_to(p.a, p.b);
        trickle_to(p.b, p.a);
        ASSERT_TRUE(agent::gather_candidates(p.a));
        ASSERT_TRUE(agent::gather_candidates(p.b));
        d.spawn([&p]() -> qm::Task<void> {
          auto [au, ap] = co_await agent::local_credentials(p.a);
          p.cb = co_await agent_transport::accept(p.b, p.cancel, au, ap);
        });
      }
      auto reached = r.block_on([&]() -> qm::Task<bool> {
        for (int i = 0; i < 200; ++i) {
          bool gathered = p.a->gathering() == GatheringState::Complete && p.b->gathering() == GatheringState::Complete;
          if (connect ? p.ca && p.cb : gathered && p.b->connection_state() == ConnectionState::Checking) co_return true;
          co_await qm::real_clock().sleep_for(50ms);
        }
        co_return false;
      }());
      ASSERT_TRUE(reached);
      if (connect) {
        ASSERT_TRUE(*p.ca && *p.cb);
      }
      // Past a tick or two of the check loops.
      std::this_thread::sleep_for(300ms);
      if (connect) p.cancel.close();
      StrandHold hold_a(p.a->internal->ex), hold_b(p.b->internal->ex);
      bool closed = r.block_on(qm::within(qm::real_clock(), 10s, [](IceAgentPtr a, IceAgentPtr b) -> qm::Task<void> {
        EXPECT_TRUE(co_await agent::close(a));
        EXPECT_TRUE(co_await agent::close(b));
      }(p.a, p.b)));
      EXPECT_TRUE(closed) << "the closes waited on the agents' own strands";
      hold_a.release();
      hold_b.release();
      p = Pair{};
      rt->reset();
    }
    EXPECT_TRUE(ia.expired()) << "the runtime's end left the first agent behind";
    EXPECT_TRUE(ib.expired()) << "the runtime's end left the second agent behind";
  }
}
