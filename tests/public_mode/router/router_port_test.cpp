// The media port's mapping through its life, against the test gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "src/public_mode/router/router_port.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/settings.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/waits.hpp"

namespace {

namespace asio = qm::asio;
using namespace std::chrono_literals;
using public_mode::AppState;
using test_gateway::Fault;
using test_gateway::Gateway;
using test_gateway::Script;

using test_support::run_sync;

struct RouterPort : ::testing::Test {
  void SetUp() override {
    if (!test_gateway::on_test_lan()) GTEST_SKIP() << "needs the test LAN of tests/support/lan-netns";
    rt = std::move(*qm::Runtime::create(2));
    app = std::make_shared<AppState>(rt->executor(), std::string(64, '0'), public_mode::Saved{});
    env.out_line = [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
    make_port();
    (void)public_mode::take_port_mapping();
  }
  void make_port() { port = std::make_shared<public_mode::UpnpRouterPort>(rt->executor(), env); }
  void TearDown() override {
    if (!rt) return;
    (void)public_mode::take_port_mapping();
    rt->shutdown();
  }
  std::vector<std::string> take_lines() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
  void open() { EXPECT_TRUE(run_sync(rt->executor(), port->open_port(), 20s)); }
  void close() { EXPECT_TRUE(run_sync(rt->executor(), port->close(), 20s)); }

  std::unique_ptr<qm::Runtime> rt;
  std::shared_ptr<AppState> app;
  public_mode::UpnpRouterPort::Env env;
  std::shared_ptr<public_mode::UpnpRouterPort> port;
  std::mutex mu;
  std::vector<std::string> lines;
};

using Lines = std::vector<std::string>;

template <class F>
bool wait_for(F pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(RouterPort, OpensOnceAndClosesOnce) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  open();
  EXPECT_EQ(take_lines(), Lines{"The router opened UDP 18741."});
  auto held = port->held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->external_ip, test_gateway::WAN_IP);
  EXPECT_EQ(held->port, 18741);
  ASSERT_EQ(gw.entries().size(), 1u);
  EXPECT_EQ(gw.entries()[0].internal_client, test_gateway::HOST_IP);

  // Held already: nothing is printed and nothing is sent.
  auto calls = gw.calls().size();
  open();
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(gw.calls().size(), calls);
  EXPECT_EQ(gw.searches(), 1u);

  close();
  EXPECT_EQ(take_lines(), Lines{"The router port was closed."});
  EXPECT_TRUE(gw.entries().empty());
  EXPECT_FALSE(port->held());
  EXPECT_FALSE(public_mode::take_port_mapping());

  // Nothing recorded: nothing printed, nothing sent.
  calls = gw.calls().size();
  close();
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(gw.calls().size(), calls);
}

TEST_F(RouterPort, AFailedOpeningRecordsNothing) {
  const char* not_opened = "The router did not open a port. A direct connection will still be tried.";
  Script add_refused;
  add_refused.faults["AddPortMapping"] = Fault::status_500;
  Script v6_external;
  v6_external.external_ip = "2001:db8::1";
  for (const Script& s : {add_refused, v6_external}) {
    Gateway gw(s);
    ASSERT_TRUE(gw.started());
    open();
    EXPECT_EQ(take_lines(), Lines{not_opened});
    EXPECT_FALSE(port->held());
    EXPECT_FALSE(public_mode::take_port_mapping());
  }
  // No IPv4 LAN address (an IPv6-only route): no router traffic at all.
  Gateway gw;
  ASSERT_TRUE(gw.started());
  env.find_lan = [] { return std::optional<upnp::LanAddress>(); };
  make_port();
  open();
  EXPECT_EQ(take_lines(), Lines{not_opened});
  EXPECT_EQ(gw.searches(), 0u);
  // A job that fails outright is a failed opening too.
  env.find_lan = []() -> std::optional<upnp::LanAddress> { throw std::runtime_error("x"); };
  make_port();
  open();
  EXPECT_EQ(take_lines(), Lines{not_opened});
}

TEST_F(RouterPort, AClosingTheRouterRefusesStillDropsTheRecord) {
  // None of these answers is a deletion, so the closed line never shows.
  for (Fault f : {Fault::soap_fault, Fault::status_500, Fault::status_404, Fault::truncated, Fault::no_element}) {
    Gateway gw;
    ASSERT_TRUE(gw.started());
    open();
    take_lines();
    Script s;
    s.faults["DeletePortMapping"] = f;
    gw.set_script(s);
    close();
    EXPECT_TRUE(take_lines().empty()) << int(f);
    EXPECT_FALSE(port->held()) << int(f);
    EXPECT_FALSE(public_mode::take_port_mapping()) << int(f);
  }
}

TEST_F(RouterPort, AClosingFindsTheSlotsCopyAlone) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  open();
  take_lines();
  auto first = port;
  make_port();  // holds no record; the slot still has the copy
  close();
  EXPECT_EQ(take_lines(), Lines{"The router port was closed."});
  EXPECT_TRUE(gw.entries().empty());
  EXPECT_FALSE(public_mode::take_port_mapping());
}

TEST_F(RouterPort, TheViewersTextGoesBackAfterEveryOpening) {
  Script refused;
  refused.faults["AddPortMapping"] = Fault::soap_fault;
  Gateway gw(refused);
  ASSERT_TRUE(gw.started());
  qm::Chan<std::string> ch(rt->executor());
  qm::Sender<std::string> done(ch);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      gw.set_script({});
      open();  // held now: the next opening finds it
      take_lines();
    }
    port->open("viewer-7", done);
    auto got = run_sync(rt->executor(), ch.recv(), 20s);
    ASSERT_TRUE(got) << round;
    EXPECT_EQ(*got, std::optional<std::string>("viewer-7")) << round;
  }
  EXPECT_TRUE(port->held());
}

TEST_F(RouterPort, RenewsOnlyWhileViewersAreConnected) {
  qm::ManualClock clock;
  env.clock = &clock;
  make_port();
  Gateway gw;
  ASSERT_TRUE(gw.started());
  open();
  take_lines();
  auto before = gw.calls().size();
  rt->spawn(port->renew_task(app));
  auto sleeping = [&] {
    for (int i = 0; i < 500 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
    return clock.sleepers() == 1;
  };
  ASSERT_TRUE(sleeping());
  clock.advance(public_mode::RENEW_EVERY);  // nobody connected: nothing sent
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(gw.calls().size(), before);

  app->live_sessions.store(1);
  clock.advance(public_mode::RENEW_EVERY - 1s);
  EXPECT_EQ(gw.calls().size(), before);
  clock.advance(1s);
  auto calls = gw.wait_calls(before + 1, 5s);
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), "AddPortMapping");
  ASSERT_TRUE(sleeping());
  // A failed renewal keeps the record.
  Script s;
  s.faults["AddPortMapping"] = Fault::status_500;
  gw.set_script(s);
  clock.advance(public_mode::RENEW_EVERY);
  EXPECT_EQ(gw.wait_calls(before + 2, 5s).size(), before + 2);
  ASSERT_TRUE(sleeping());
  EXPECT_TRUE(port->held());
}

TEST_F(RouterPort, TheConsoleHandlerRemovesTheSlotsCopy) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  open();
  take_lines();
  // Ctrl-Break is answered as handled and removes nothing.
  EXPECT_TRUE(public_mode::console_ctrl_handler(1));
  EXPECT_EQ(gw.entries().size(), 1u);
  // Ctrl-C removes the mapping too, is answered, and still raises the
  // signal the Ctrl-C task ends the host on.
  static std::atomic<int> interrupts{0};
  auto before = std::signal(SIGINT, [](int) { interrupts.fetch_add(1); });
  EXPECT_TRUE(public_mode::console_ctrl_handler(0));
  std::signal(SIGINT, before);
  EXPECT_EQ(interrupts.load(), 1);
  EXPECT_TRUE(gw.entries().empty());
  EXPECT_TRUE(port->held());
  close();
  take_lines();
  for (unsigned event : {2u, 5u, 6u}) {
    close();
    open();
    take_lines();
    EXPECT_TRUE(public_mode::console_ctrl_handler(event));
    EXPECT_TRUE(gw.entries().empty()) << event;
    EXPECT_TRUE(take_lines().empty());
    // The port's record is left to the closing; it finds the entry gone.
    EXPECT_TRUE(port->held());
    close();
    EXPECT_TRUE(take_lines().empty());
  }
}

// The system called off the end of the session that the console handler
// removed the mapping for: it is made again while viewers are connected,
// and the handler's copy is back for the next end. Nothing is sent when the
// handler removed nothing, when the last viewer left meanwhile, or when the
// router refuses.
TEST_F(RouterPort, AnEndCalledOffPutsTheMappingBack) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  open();
  take_lines();
  auto add_calls = [&] {
    std::size_t n = 0;
    for (auto& c : gw.calls()) n += c == "AddPortMapping";
    return n;
  };
  auto put_back_done = [&](std::size_t adds) {
    return wait_for([&] { return add_calls() > adds; }, 5s);
  };

  EXPECT_TRUE(public_mode::console_ctrl_handler(6));
  ASSERT_TRUE(gw.entries().empty());
  auto adds = add_calls();
  port->put_back_after_cancelled_end();
  EXPECT_TRUE(put_back_done(adds));
  EXPECT_TRUE(wait_for([&] { return public_mode::port_mapping_in_slot(); }, 5s));
  ASSERT_EQ(gw.entries().size(), 1u);
  EXPECT_EQ(gw.entries()[0].internal_client, test_gateway::HOST_IP);
  EXPECT_TRUE(take_lines().empty());
  // The next end finds the copy again.
  EXPECT_TRUE(public_mode::console_ctrl_handler(5));
  EXPECT_TRUE(gw.entries().empty());

  struct Case {
    const char* what;
    bool handler_ran;
    bool viewers_left;
    Fault add;
  } cases[] = {
      {"the handler removed nothing", false, false, Fault::none},
      {"the last viewer left meanwhile", true, true, Fault::none},
      {"the router refuses", true, false, Fault::soap_fault},
  };
  for (const auto& c : cases) {
    close();
    gw.set_script({});
    open();
    take_lines();
    if (c.handler_ran) {
      EXPECT_TRUE(public_mode::console_ctrl_handler(6)) << c.what;
    }
    if (c.viewers_left) close();
    Script sc;
    sc.faults["AddPortMapping"] = c.add;
    gw.set_script(sc);
    const auto before = gw.calls().size();
    const bool slot_before = public_mode::port_mapping_in_slot();
    port->put_back_after_cancelled_end();
    std::this_thread::sleep_for(500ms);
    const auto calls = gw.calls();
    const bool asked = c.add != Fault::none;
    EXPECT_EQ(calls.size(), before + (asked ? 1 : 0)) << c.what;
    EXPECT_EQ(public_mode::port_mapping_in_slot(), slot_before) << c.what;
    if (c.handler_ran) {
      EXPECT_TRUE(gw.entries().empty()) << c.what;
    }
  }
}

}  // namespace
