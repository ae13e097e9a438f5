// The media port's mapping as the website link drives it, against the test
// gateway: made when a viewer engages, handed to the session, removed when
// the last viewer leaves and at Ctrl-C.
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/router/router_port.hpp"
#include "src/public_mode/store/settings_store.hpp"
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
    if (done.valid() && done.wait_for(0s) != std::future_status::ready) {
      site->drop();
      done.wait_for(5s);
    }
    public_mode::install_link({});
    public_mode::install_site_texts({});
    public_mode::end_all_sessions(*env.ptr()->banner);
    env.clock.advance(std::chrono::hours(1));
    wait_until([&] { return env.clock.sleepers() == 0; }, 2s);
    rt->shutdown();
    public_mode::test_set_save_gate({});
    (void)public_mode::take_port_mapping();
  }
  void greet() {
    auto [host, s] = memory_pipe(rt->executor());
    site = std::make_unique<FakeSite>(s, rt->executor());
    done = asio::co_spawn(rt->executor(),
                          public_mode::run_link(std::make_unique<public_mode::WsConn>(host, ""), app, settings, env.ptr()),
                          asio::use_future);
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


}  // namespace
}  // namespace link_test
