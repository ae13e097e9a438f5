// The media port's mapping as the website link drives it, against the test
// gateway: made when a viewer engages, handed to the session, removed when
// the last viewer leaves and at Ctrl-C.
#include <regex>

#include "platform/capture.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/router/router_port.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/session/env.hpp"
#include "src/session/session.hpp"
#include "tests/rtc/chromium_offer.hpp"
#include "tests/support/link_rig.hpp"
#include "tests/support/test_gateway.hpp"

namespace link_test {
namespace {

using test_gateway::Gateway;

struct SeenArgs {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::optional<std::string>, std::uint16_t, std::uint8_t>> args;
};

struct RouterLink : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(3));
  EnvScope env;
  std::shared_ptr<public_mode::UpnpRouterPort> port;
  std::shared_ptr<public_mode::AppState> app;
  std::unique_ptr<FakeSite> site;
  std::future<public_mode::LinkOutcome> done;
  public_mode::Saved settings = test_settings();
  Lines router_lines;
  std::shared_ptr<SeenArgs> seen = std::make_shared<SeenArgs>();

  void SetUp() override {
    if (!test_gateway::on_test_lan()) GTEST_SKIP() << "needs the test LAN of tests/support/lan-netns";
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    settings.upnp = true;
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
    (void)public_mode::take_port_mapping();
    // The real router port, in place of the rig's counter.
    public_mode::UpnpRouterPort::Env router_env;
    router_env.out_line = [this](std::string_view l) { router_lines.add(l); };
    port = std::make_shared<public_mode::UpnpRouterPort>(rt->executor(), router_env);
    env.router_port = port;
    auto log = env.sessions;
    auto seen_args = seen;
    env.session = [log, seen_args](public_mode::ViewerSessionArgs a) {
      {
        std::lock_guard g(seen_args->mu);
        seen_args->args.emplace_back(a.viewer_id, a.router_address, a.media_port, a.router_mode);
      }
      return recording_session(log, std::move(a));
    };
  }
  void TearDown() override {
    end_link(*rt, env, done, site.get());
    (void)public_mode::take_port_mapping();
  }
  void greet() {
    auto [host, s] = memory_pipe(rt->executor());
    site = std::make_unique<FakeSite>(s, rt->executor());
    done = run_memory_link(*rt, host, app, settings, env);
    EXPECT_EQ(site->next_json().value("type", ""), "hello");
    EXPECT_EQ(site->next_text().value_or(""), R"({"token":"tok","type":"ping"})");
  }
  void engage(const std::string& viewer) {
    site->send_json({{"type", "engage"}, {"viewer", viewer}});
    EXPECT_EQ(site->next_text(10s).value_or(""), R"({"type":"armed","viewer":")" + viewer + R"("})");
  }
  void release(const std::string& viewer) {
    site->send_json({{"type", "release"}, {"viewer", viewer}});
    EXPECT_TRUE(env.sessions->wait_ended(viewer));
  }
};

TEST_F(RouterLink, MappedWhileViewersAreConnected) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  greet();
  engage("v1");
  ASSERT_EQ(gw.entries().size(), 1u);
  EXPECT_EQ(gw.entries()[0].external_port, "18741");
  EXPECT_EQ(gw.entries()[0].internal_client, test_gateway::HOST_IP);
  EXPECT_EQ(router_lines.all(), std::vector<std::string>{"The router opened UDP 18741."});
  // A second viewer finds the mapping held.
  engage("v2");
  EXPECT_EQ(gw.searches(), 1u);
  {
    std::lock_guard g(seen->mu);
    ASSERT_EQ(seen->args.size(), 2u);
    for (auto& [viewer, address, port, mode] : seen->args) {
      EXPECT_EQ(address, std::optional<std::string>(test_gateway::WAN_IP)) << viewer;
      EXPECT_EQ(port, 18741) << viewer;
      EXPECT_EQ(mode, 1) << viewer;
    }
  }
  release("v1");
  EXPECT_EQ(gw.entries().size(), 1u);
  release("v2");
  EXPECT_TRUE(wait_until([&] { return gw.entries().empty(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return router_lines.count("The router port was closed.") == 1; }, 5s));
  EXPECT_FALSE(port->held());
}

TEST_F(RouterLink, WithoutTheSettingNoPortIsAskedFor) {
  settings.upnp = false;
  public_mode::lock_saved(*app)->upnp = false;
  Gateway gw;
  ASSERT_TRUE(gw.started());
  greet();
  engage("v1");
  EXPECT_EQ(gw.searches(), 0u);
  std::lock_guard g(seen->mu);
  ASSERT_EQ(seen->args.size(), 1u);
  EXPECT_EQ(std::get<1>(seen->args[0]), std::nullopt);
  EXPECT_EQ(std::get<2>(seen->args[0]), 18731);
  EXPECT_EQ(std::get<3>(seen->args[0]), 2);
}

// The real session behind the mapping: the host candidates of its answer
// carry the router's external address and the mapped port, so a viewer
// outside can reach the host directly.
TEST_F(RouterLink, TheSessionOffersTheExternalAddressOnTheMappedPort) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
#ifndef _WIN32
  namespace pc = platform::capture;
  pc::standin::reset();
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, 64, 48}}}, false, {}});
  struct Reset {
    ~Reset() { pc::standin::reset(); }
  } reset_screen;
#endif
  // Kept by the session's own environment for as long as it lives.
  auto session_lines = std::make_shared<Lines>();
  peer::session_env().err_line = [session_lines](std::string_view l) { session_lines->add(l); };
  env.session = [](public_mode::ViewerSessionArgs a) {
    // No name resolves on the test LAN.
    a.stun_urls.clear();
    return peer::session_task(std::move(a));
  };
  greet();
  engage("v1");
  ASSERT_EQ(gw.entries().size(), 1u);
  site->send_json({{"type", "webrtc_offer"},
                   {"viewer", "v1"},
                   {"offer", {{"type", "offer"}, {"sdp", rtc_test::chromium_offer()}}}});

  // Host candidates of IPv4, from the answer and from the ones that trickle.
  static const std::regex candidate(R"(candidate:\S+ 1 udp \d+ (\d+\.\d+\.\d+\.\d+) (\d+) typ host)");
  std::vector<std::string> seen;
  bool answered = false;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && (!answered || seen.empty())) {
    auto t = site->next_text(1s);
    if (!t) continue;
    auto j = json::parse(*t, nullptr, false);
    if (!j.is_object() || j.value("viewer", "") != "v1") continue;
    std::string text;
    if (j.value("type", "") == "webrtc_answer" && j["answer"].is_object()) {
      answered = true;
      text = j["answer"].value("sdp", "");
    } else if (j.value("type", "") == "webrtc_ice_candidate" && j["candidate"].is_object()) {
      text = j["candidate"].value("candidate", "");
    }
    for (std::sregex_iterator it(text.begin(), text.end(), candidate), end; it != end; ++it)
      seen.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  std::string lines;
  for (auto& l : session_lines->all()) lines += "  " + l + "\n";
  EXPECT_TRUE(answered) << lines;
  ASSERT_FALSE(seen.empty()) << lines;
  for (auto& c : seen) EXPECT_EQ(c, std::string(test_gateway::WAN_IP) + ":18741");

  site->send_json({{"type", "release"}, {"viewer", "v1"}});
  EXPECT_TRUE(wait_until([&] { return gw.entries().empty(); }, 10s));
  // The session's threads end before the runtime goes.
  EXPECT_TRUE(session_lines->wait_for("process after a viewer session", 1, 15s));
}

}  // namespace
}  // namespace link_test
