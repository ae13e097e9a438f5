// The whole website link against the test website over TLS on loopback: the
// upgrade request, hello and pings, a dropped link with a held session and
// its watchdog, reconnection with the back-off, redirects, a silent website,
// and a token refusal that ends in a new sign-in.
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/site/site.hpp"
#include "tests/support/link_rig.hpp"
#include "tests/support/test_site_ws.hpp"

namespace link_test {
namespace {

using qm_test::AgentConn;
using qm_test::Reply;
using Dur = std::chrono::steady_clock::duration;

long ms(Dur d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

struct SiteRig : ::testing::Test {
  qm_test::TestSite site;
  qm_test::AgentSite agent{site, {"/agent", "/hop1", "/hop2", "/hop3", "/hop4"}};
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));
  EnvScope env;
  std::shared_ptr<public_mode::AppState> app;
  // The loop runs on a strand so that the test can cancel it from there
  // (a cancellation signal is not safe to emit from another thread).
  asio::strand<asio::any_io_executor> strand = asio::make_strand(rt->executor());
  asio::cancellation_signal stop;
  std::future<qm::Result<void>> done;
  std::size_t waits_seen = 0;

  SiteRig() {
    EXPECT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    auto s = test_settings();
    s.site = site.url("127.0.0.1") + "/";
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", s);
  }
  ~SiteRig() override {
    if (done.valid()) {
      asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
      done.wait_for(5s);
    }
    rt->shutdown();
    public_mode::install_link({});
    public_mode::install_site_texts({});
    public_mode::end_all_sessions(*env.ptr()->banner);
    public_mode::test_set_save_gate({});
    public_mode::test_clear_trust_anchors();
  }
  void start() {
    auto o = env.loop_options();
    o.ctrl_c = false;
    done = asio::co_spawn(strand, public_mode::run_link_loop(app, o),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  // The next wait of the loop; with `pass` it is let go by.
  Dur next_wait(bool pass = true) {
    auto w = env.wait_n(++waits_seen);
    EXPECT_TRUE(w.has_value());
    if (w && pass) env.pass_wait(waits_seen);
    return w.value_or(Dur{});
  }
  std::shared_ptr<AgentConn> link_up() {
    auto c = agent.next_conn();
    EXPECT_TRUE(c);
    if (!c) return std::make_shared<AgentConn>();
    auto hello = c->next_json();
    EXPECT_EQ(hello.value("type", ""), "hello");
    last_hello = hello;
    EXPECT_EQ(c->next_json().value("type", ""), "ping");
    return c;
  }
  void engage(AgentConn& c, const std::string& viewer, bool offer) {
    c.send_json({{"type", "engage"}, {"viewer", viewer}});
    EXPECT_EQ(c.next_json(), (json{{"type", "armed"}, {"viewer", viewer}}));
    if (offer) {
      c.send_json({{"type", "webrtc_offer"}, {"viewer", viewer}, {"sdp", "o"}});
      EXPECT_EQ(c.next_json(), (json{{"type", "webrtc_answer"}, {"viewer", viewer}, {"sdp", "answer"}}));
    }
  }
  json last_hello;
};

TEST_F(SiteRig, LinkWithPingsDropWithAHeldSessionReconnectAndTheWatchdog) {
  start();
  auto c1 = link_up();
  // The upgrade request: exactly the five headers, in order.
  auto up = agent.upgrades();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].method, "GET");
  EXPECT_EQ(up[0].target, "/agent");
  std::vector<std::string> names;
  for (auto& [k, v] : up[0].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(up[0].host, "127.0.0.1:" + std::to_string(site.port()));
  EXPECT_EQ(last_hello["token"], "tok");
  EXPECT_EQ(last_hello["held"], json::array());

  c1->send_json({{"type", "pong"}});
  engage(*c1, "v1", true);
  engage(*c1, "v2", false);
  // The 20-second ping: a text and a WebSocket Ping.
  env.clock.advance(20s);
  EXPECT_EQ(c1->next_json(), (json{{"type", "ping"}, {"token", "tok"}}));
  EXPECT_TRUE(c1->wait_pings(1));
  c1->send_json({{"type", "pong"}});

  // The connection drops: the offered session is held, the other ends.
  c1->drop();
  ASSERT_TRUE(env.err.wait_for("Quillmere: the website link ended; 1 live session(s) keep running for up to 60 s while it reconnects."));
  EXPECT_TRUE(env.err.has("Quillmere: the website connection closed. Connecting again."));
  EXPECT_TRUE(env.sessions->wait_ended("v2"));
  auto w = ms(next_wait());
  EXPECT_GE(w, 2000);  // a link that ended without error: 2 to 2.5 s
  EXPECT_LE(w, 2500);
  EXPECT_EQ(env.banner_count.load(), 1u);
  EXPECT_EQ(app->live_sessions.load(), 1u);

  // Back again: the held viewer is named in the hello and its session is
  // reached through the new link.
  auto c2 = link_up();
  EXPECT_EQ(last_hello["held"], json::array({"v1"}));
  c2->send_json({{"type", "webrtc_ice_candidate"}, {"viewer", "v1"}, {"candidate", "c"}});
  ASSERT_TRUE(env.sessions->wait([&] { return env.sessions->texts["v1"].size() == 2; }));

  // Dropped again, and every later upgrade refused: the watchdog ends the
  // session 60 s after the drop, the router port closes.
  agent.script(std::vector<Reply>(10, Reply::http(403)));
  c2->drop();
  ASSERT_TRUE(env.err.wait_for("keep running", 2));
  int refusals = 0;
  while (!env.err.has("did not come back") && refusals < 10) {
    auto d = next_wait();
    if (ms(d) == 10000) ++refusals;
  }
  ASSERT_TRUE(env.err.wait_for("Quillmere: the website link did not come back within 60 s; ending 1 held session(s)."));
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_GE(env.err.count("Quillmere: the website refused the connection. Waiting before trying again."), 5u);
  EXPECT_TRUE(wait_until([&] { return app->live_sessions.load() == 0 && env.router_closes.load() >= 1; }));
}

TEST_F(SiteRig, ThreeRedirectsAreFollowedAndAFourthIsRefused) {
  agent.script({Reply::redirect(302, "/hop1"), Reply::redirect(307, "/hop2"), Reply::redirect(301, "/hop3")});
  start();
  auto c1 = link_up();
  std::vector<std::string> targets;
  for (auto& r : agent.upgrades()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/agent", "/hop1", "/hop2", "/hop3"}));

  agent.script({Reply::redirect(302, "/hop1"), Reply::redirect(302, "/hop2"), Reply::redirect(302, "/hop3"),
                Reply::redirect(302, "/hop4")});
  c1->drop();
  next_wait();
  ASSERT_TRUE(env.err.wait_for("Quillmere: website redirected too many times"));
  EXPECT_EQ(agent.upgrades().size(), 8u);
  EXPECT_EQ(agent.accepted(), 1u);
  // A failed attempt doubles the short back-off: 4 to 5 s.
  auto w = ms(next_wait(false));
  EXPECT_GE(w, 4000);
  EXPECT_LE(w, 5000);
}

TEST_F(SiteRig, ASilentWebsiteCountsAsAFailedAttempt) {
  agent.script({Reply::raw("", Reply::End::hang)});
  start();
  ASSERT_TRUE(agent.wait_upgrades(1));
  env.clock.advance(30s);
  ASSERT_TRUE(env.err.wait_for("Quillmere: the website did not answer within 30 s"));
  auto w = ms(next_wait());
  EXPECT_GE(w, 2000);
  EXPECT_LE(w, 2500);
  link_up();  // the next attempt links
}

TEST_F(SiteRig, ATokenRejectedFor600SecondsLeadsToANewSignIn) {
  start();
  std::vector<long> waits;
  for (int i = 0; i < 11; ++i) {
    auto c = link_up();
    c->send_json({{"type", "reject"}, {"reason", "token"}});
    if (i < 10) waits.push_back(ms(next_wait()));
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000}));
  EXPECT_EQ(env.err.count("Quillmere: this sign-in was not accepted. Trying again."), 10u);
  ASSERT_TRUE(env.err.wait_for("This computer needs to sign in again."));
  ASSERT_TRUE(env.out.wait_for("Sign this computer in at http://127.0.0.1:18740"));
  EXPECT_TRUE(public_mode::lock_saved(*app)->token.empty());

  // The local page signs in with a new token and wakes the wait.
  public_mode::lock_saved(*app)->token = "tok-2";
  public_mode::wake_sign_in_waiters(*app);
  ASSERT_TRUE(env.out.wait_for("This computer is signed in."));
  next_wait();
  link_up();
  EXPECT_EQ(last_hello["token"], "tok-2");
}

}  // namespace
}  // namespace link_test
