// The link loop's decisions with a scripted dialer and link: address
// families, redirects and refusals, the two back-off schemes, the token rule
// and the sign-in wait.
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/public_mode/link/signin.hpp"
#include "platform/desktop.hpp"
#include "tests/support/link_rig.hpp"

namespace link_test {
namespace {

using public_mode::AttemptEnd;
using public_mode::ConnectKind;
using public_mode::DialRequest;
using public_mode::DialResult;
using public_mode::Span;
using Dur = std::chrono::steady_clock::duration;

TEST(LinkPacing, DoublingIsExactAndBounded) {
  EXPECT_EQ(public_mode::doubled_within(1500ms, 1s, 10s), 3s);
  EXPECT_EQ(public_mode::doubled_within(Span(1), 1s, 10s), 1s);
  EXPECT_EQ(public_mode::doubled_within(8s, 1s, 10s), 10s);
  EXPECT_EQ(public_mode::doubled_within(Span(std::numeric_limits<Span::rep>::max()), 1s, 300s), 300s);
  Span w = 1s;
  std::vector<long> seq;
  for (int i = 0; i < 11; ++i) {
    seq.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    w = public_mode::doubled_within(w, 1s, 300s);
  }
  EXPECT_EQ(seq, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
}

TEST(LinkPacing, ShortWaitAddsUpToAQuarterAndNeverPasses10Seconds) {
  struct Case {
    Span backoff;
    std::int64_t ns;
    long ms;
  } cases[] = {
      {2s, 0, 2000},  {2s, 500, 2500}, {2s, 501, 2000}, {2s, -5, 2000}, {1s, 250, 1250},
      {10s, 2499, 10000}, {Span(2), 1, 1},  // a back-off under 4 ms gets at most 1 ms
  };
  for (auto& c : cases) EXPECT_EQ(public_mode::short_wait(c.backoff, c.ns).count(), c.ms) << c.ns;
}

TEST(LinkTarget, TheWebSocketUrlComesFromTheWebsiteAddress) {
  struct Case {
    const char* site;
    bool ok, tls;
    const char* authority;
    const char* host;
    const char* target;
  } cases[] = {
      {"https://h.test", true, true, "h.test", "h.test", "/agent"},
      {"https://h.test///", true, true, "h.test", "h.test", "/agent"},
      {"https://h.test:443", true, true, "h.test:443", "h.test", "/agent"},
      {"http://127.0.0.1:8080/", true, false, "127.0.0.1:8080", "127.0.0.1", "/agent"},
      {"https://[::1]:8443", true, true, "[::1]:8443", "[::1]", "/agent"},
      {"https://[::1]", true, true, "[::1]", "[::1]", "/agent"},
      {"https://h.test/base", true, true, "h.test", "h.test", "/base/agent"},
      {"HTTPS://h.test", false, false, "", "", ""},
      {"ftp://h.test", false, false, "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.site);
    auto t = public_mode::ws_target(c.site, "/agent");
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().text, "website address is not usable");
      continue;
    }
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->target, c.target);
  }
  EXPECT_TRUE(public_mode::usable_location("/a b\tc"));
  EXPECT_FALSE(public_mode::usable_location("/a\x7f"));
  EXPECT_FALSE(public_mode::usable_location("/caf\xc3\xa9"));
}

// What one scripted dial gives back.
struct Step {
  ConnectKind connect = ConnectKind::connected;
  int status = 0;        // 0 with `connect` connected: upgraded
  std::string location;  // for redirects
  std::string error;     // connect or upgrade error text
};
Step upgraded() { return {}; }
Step http(int status, std::string location = {}) { return {ConnectKind::connected, status, std::move(location), ""}; }
Step connect_error(std::string text) { return {ConnectKind::failed, 0, {}, std::move(text)}; }
Step upgrade_error(std::string text) { return {ConnectKind::connected, -1, {}, std::move(text)}; }
Step no_address() { return {ConnectKind::no_address}; }

struct Dialed {
  DialRequest req;
  qm::Clock::Mono at;
};

// A dialer that plays steps, separately for IPv4 and IPv6, and records every
// request with the (manual) time it came.
struct ScriptedDialer {
  std::mutex mu;
  std::deque<Step> v4, v6;
  Step v4_default = connect_error("connection refused"), v6_default = no_address();
  std::vector<Dialed> seen;
  qm::Clock* clock = nullptr;

  public_mode::Dialer fn(asio::any_io_executor ex) {
    return [this, ex](DialRequest r) { return dial(this, ex, std::move(r)); };
  }
  static qm::Task<DialResult> dial(ScriptedDialer* self, asio::any_io_executor ex, DialRequest r) {
    Step s;
    {
      std::lock_guard lk(self->mu);
      self->seen.push_back({r, self->clock->now()});
      auto& q = r.v6 ? self->v6 : self->v4;
      s = q.empty() ? (r.v6 ? self->v6_default : self->v4_default) : q.front();
      if (!q.empty()) q.pop_front();
    }
    DialResult d;
    d.connect = s.connect;
    if (s.connect == ConnectKind::failed) d.error = qm::Error{s.error};
    if (s.connect != ConnectKind::connected) co_return d;
    if (s.status == 0) {
      auto [host, site] = memory_pipe(ex);
      d.ws = std::make_unique<public_mode::WsConn>(host, "");
      co_return d;
    }
    public_mode::UpgradeError u;
    u.status = s.status < 0 ? 0 : s.status;
    u.error = qm::Error{s.error.empty() ? "the website answered the upgrade with HTTP " + std::to_string(s.status) : s.error};
    if (!s.location.empty()) u.location = s.location;
    d.upgrade = u;
    co_return d;
  }
  std::size_t count(bool v6) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto& d : seen) n += d.req.v6 == v6;
    return n;
  }
};

TEST(LinkAttempt, RedirectsAreFollowedThreeTimesAndRefusalsAreTold) {
  auto rt = std::move(*qm::Runtime::create(2));
  qm::ManualClock clock;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    AttemptEnd end;
    std::size_t dials;
    const char* error;
  };
  std::vector<Case> cases = {
      {"three redirects", {http(302, "/a1"), http(301, "https://SITE.test/a2?q=1"), http(308, "a3"), upgraded()},
       AttemptEnd::upgraded, 4, ""},
      {"four redirects", {http(302, "/1"), http(302, "/2"), http(302, "/3"), http(302, "/4")}, AttemptEnd::failed, 4,
       "website redirected too many times"},
      {"403", {http(403)}, AttemptEnd::refused, 1, ""},
      {"a reset during TLS", {upgrade_error("the connection was reset")}, AttemptEnd::refused, 1, ""},
      {"another host", {http(307, "https://elsewhere.test/x")}, AttemptEnd::failed, 1, "website redirected to another host"},
      {"to plain text", {http(303, "http://site.test/x")}, AttemptEnd::failed, 1, "website redirected to a non-TLS address"},
      {"redirect without location", {http(302)}, AttemptEnd::failed, 1, "HTTP 302"},
      {"location not visible ASCII", {http(302, "/caf\xc3\xa9")}, AttemptEnd::failed, 1, "HTTP 302"},
      {"server error", {http(500)}, AttemptEnd::failed, 1, "HTTP 500"},
      {"connect failed", {connect_error("connection refused")}, AttemptEnd::failed, 1, "connection refused"},
      {"no address", {no_address()}, AttemptEnd::no_address, 1, ""},
      {"dropped connect", {Step{ConnectKind::dropped}}, AttemptEnd::refused, 1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialer d;
    d.clock = &clock;
    d.v4.assign(c.steps.begin(), c.steps.end());
    auto fn = d.fn(rt->executor());
    auto r = run_sync(rt->executor(), public_mode::link_attempt("https://site.test/", false, fn));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(d.seen.size(), c.dials);
    EXPECT_NE(r->error.text.find(c.error), std::string::npos) << r->error.text;
    if (std::string(c.name) == "three redirects") {
      std::vector<std::string> targets;
      for (auto& s : d.seen) targets.push_back(s.req.ws.target);
      EXPECT_EQ(targets, (std::vector<std::string>{"/agent", "/a1", "/a2", "/a3"}));
      EXPECT_EQ(d.seen[2].req.ws.authority, "SITE.test");
      EXPECT_EQ(d.seen[0].req.host, "site.test");
      EXPECT_EQ(d.seen[0].req.port, 443);
    }
  }
}

// The loop with a scripted dialer and scripted link outcomes.
struct LoopRig : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(3));
  EnvScope env;
  std::shared_ptr<public_mode::AppState> app;
  ScriptedDialer dialer;
  std::mutex mu;
  std::deque<public_mode::LinkOutcome> outcomes;  // one per link; an empty list gives success
  std::atomic<int> links{0};
  std::future<qm::Result<void>> done;

  LoopRig() {
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", test_settings());
    dialer.clock = &env.clock;
    env.clock.set_wall(qm::Clock::Wall{});  // jitter from a known clock
  }
  // The loop runs on a strand so that the test can cancel it from there
  // (a cancellation signal is not safe to emit from another thread).
  asio::strand<asio::any_io_executor> strand = asio::make_strand(rt->executor());
  asio::cancellation_signal stop;
  ~LoopRig() override {
    // The loop runs for ever: cancelling its wait ends it with an exception.
    if (done.valid()) {
      asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
      done.wait_for(5s);
    }
    rt->shutdown();
    public_mode::test_set_save_gate({});
  }
  void start() {
    auto o = env.loop_options();
    o.dial = dialer.fn(rt->executor());
    o.ctrl_c = false;
    o.run = [this](std::unique_ptr<public_mode::WsConn>, std::shared_ptr<public_mode::AppState>,
                   public_mode::Saved) { return next_outcome(this); };
    done = asio::co_spawn(strand, public_mode::run_link_loop(app, o),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  static qm::Task<public_mode::LinkOutcome> next_outcome(LoopRig* self) {
    ++self->links;
    std::lock_guard lk(self->mu);
    if (self->outcomes.empty()) co_return qm::ok();
    auto o = std::move(self->outcomes.front());
    self->outcomes.pop_front();
    co_return o;
  }
  // Waits up to the n-th, continuing from where the last call stopped.
  std::size_t seen_ = 0;
  std::vector<Dur> run_waits(std::size_t n, bool pass_last = false) {
    auto w = env.run_waits(seen_ + 1, n, pass_last);
    seen_ = pass_last ? n : n - 1;
    return w;
  }
};

std::vector<long> in_ms(const std::vector<Dur>& w) {
  std::vector<long> out;
  for (auto d : w) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  return out;
}

TEST_F(LoopRig, AnOrdinaryConnectErrorDoublesTheShortBackOff) {
  start();
  auto w = in_ms(run_waits(5));
  ASSERT_EQ(w.size(), 5u);
  // 2-2.5 s, 4-5 s, 8-10 s, then 10 s.
  EXPECT_GE(w[0], 2000);
  EXPECT_LE(w[0], 2500);
  EXPECT_GE(w[1], 4000);
  EXPECT_LE(w[1], 5000);
  EXPECT_GE(w[2], 8000);
  EXPECT_LE(w[2], 10000);
  EXPECT_EQ(w[3], 10000);
  EXPECT_EQ(w[4], 10000);
  EXPECT_EQ(env.err.count("Quillmere: connection refused"), 5u);
  EXPECT_EQ(dialer.count(true), 5u);  // IPv6 tried every time (it had no address)
}

TEST_F(LoopRig, ARefusalWaitsTenSecondsAndAnIpv6RefusalIsNeverTriedAgain) {
  dialer.v4_default = http(403);
  dialer.v6_default = http(403);
  start();
  auto w = in_ms(run_waits(3));
  EXPECT_EQ(w, (std::vector<long>{10000, 10000, 10000}));
  EXPECT_EQ(env.err.count("Quillmere: the website refused the connection. Waiting before trying again."), 3u);
  EXPECT_EQ(env.err.count("Quillmere: the website refused the IPv6 address. Using IPv4."), 1u);
  EXPECT_EQ(dialer.count(true), 1u);
}

TEST_F(LoopRig, OnlyIpv6AddressesLinkOverIpv6) {
  dialer.v4_default = no_address();
  dialer.v6_default = upgraded();
  start();
  auto w = in_ms(run_waits(2));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(links.load(), 2);
  // A link that ends without error: about 2 to 2.5 s.
  EXPECT_GE(w[0], 2000);
  EXPECT_LE(w[0], 2500);
  EXPECT_TRUE(env.err.all().empty());
}

TEST_F(LoopRig, ErrorOutcomesUseTheLongBackOffWithoutJitter) {
  dialer.v4_default = upgraded();
  for (int i = 0; i < 5; ++i) outcomes.push_back(qm::fail("busy"));
  outcomes.push_back(qm::fail("retry"));
  outcomes.push_back(qm::fail("website"));
  outcomes.push_back(qm::fail("website"));
  outcomes.push_back(qm::ok());
  outcomes.push_back(qm::fail("website"));
  start();
  auto w = in_ms(run_waits(10));
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 8), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000}));
  // A link without error: the short scheme (2 to 2.5 s), and the long one starts again.
  EXPECT_GE(w[8], 2000);
  EXPECT_LE(w[8], 2500);
  EXPECT_EQ(w[9], 1000);
  EXPECT_EQ(env.err.count("Quillmere: the previous connection is still up. Connecting again."), 5u);
  EXPECT_EQ(env.err.count("Quillmere: retry"), 1u);
  // Once until a link ends without error, then again.
  EXPECT_EQ(env.err.count("Quillmere: the website token was not accepted. Press New website token at http://127.0.0.1:18740."), 2u);
}

TEST_F(LoopRig, TokenRejectionsFor600SecondsSwitchToTheNextAccount) {
  dialer.v4_default = upgraded();
  {
    auto g = public_mode::lock_saved(*app);
    g->accounts = {{"a@x", "tok", "api-a"}, {"b@x", "tok-b", "api-b"}};
  }
  for (int i = 0; i < 12; ++i) outcomes.push_back(qm::fail("token"));
  start();
  // Waits 1, 2, ... 256 add up to 511 s; the next 300 s wait passes 600 s.
  run_waits(11);
  EXPECT_EQ(links.load(), 11);
  EXPECT_EQ(env.err.count("Quillmere: this sign-in was not accepted. Trying again."), 10u);
  auto g = public_mode::lock_saved(*app);
  EXPECT_EQ(g->token, "tok-b");
  EXPECT_EQ(g->api_token, "api-b");
  EXPECT_EQ(g->accounts.size(), 1u);
  EXPECT_FALSE(env.err.has("sign in again"));
}

TEST_F(LoopRig, TheLastAccountRejectedSignsInAgainAndWaits) {
  dialer.v4_default = upgraded();
  for (int i = 0; i < 11; ++i) outcomes.push_back(qm::fail("token"));
#if !defined(_WIN32)
  const auto opened_before = platform::desktop::opened_urls().size();
#endif
  start();
  run_waits(10, true);
  ASSERT_TRUE(env.err.wait_for("This computer needs to sign in again."));
  ASSERT_TRUE(env.out.wait_for("Sign this computer in at http://127.0.0.1:18740"));
#if !defined(_WIN32)
  // The person is shown the page, through the same opener as at start-up.
  // (announced first, then opened)
  ASSERT_TRUE(wait_until([&] { return platform::desktop::opened_urls().size() > opened_before; }));
  auto opened = platform::desktop::opened_urls();
  ASSERT_EQ(opened.size(), opened_before + 1);
  EXPECT_EQ(opened.back(), "http://127.0.0.1:18740");
#endif
  EXPECT_TRUE(public_mode::lock_saved(*app)->token.empty());
  int links_before = links.load();
  // The page stores a token and wakes the wait.
  public_mode::lock_saved(*app)->token = "tok-new";
  public_mode::wake_sign_in_waiters(*app);
  ASSERT_TRUE(env.out.wait_for("This computer is signed in."));
  run_waits(11, true);
  EXPECT_TRUE(wait_until([&] { return links.load() > links_before; }));
}

TEST_F(LoopRig, AfterALinkHeldSessionsKeepTheBannerAndNoneClosesTheRouterPort) {
  dialer.v4_default = upgraded();
  start();
  run_waits(1);
  EXPECT_EQ(env.router_closes.load(), 1);
  EXPECT_EQ(env.banner_hidden.load(), 1);
  EXPECT_EQ(app->live_sessions.load(), 0u);
  EXPECT_TRUE(env.out.has("Quillmere is running. Open it from the tray icon, or at http://127.0.0.1:18740."));
}

}  // namespace
}  // namespace link_test

namespace link_test {
namespace {

TEST(SignIn, AComputerWithATokenOrALiveCodeDoesNotWait) {
  struct Case {
    std::string token;
    bool live_code;
    bool waits;
  } cases[] = {{"tok", false, false}, {"", true, false}, {"", false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.token + (c.live_code ? " live code" : ""));
    auto rt = std::move(*qm::Runtime::create(2));
    EnvScope env;
    env.any_live_code = [&] { return c.live_code; };
    auto s = test_settings();
    s.token = c.token;
    auto app = std::make_shared<public_mode::AppState>(rt->executor(), "key", s);
    auto done = asio::co_spawn(rt->executor(), public_mode::sign_in_check(app, env.ptr()), asio::use_future);
    if (c.waits) {
      ASSERT_TRUE(env.out.wait_for("Sign this computer in at http://127.0.0.1:18740"));
      EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
      public_mode::wake_sign_in_waiters(*app);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(env.out.count("This computer is signed in."), 1u);
    rt->shutdown();
  }
}

}  // namespace
}  // namespace link_test
