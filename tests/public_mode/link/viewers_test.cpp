// Viewers and website control through the real link, against the test
// website: the link dials it over TLS and the WebSocket upgrade, and the test
// speaks as the website on the other end. Time is driven by hand.
#include <gtest/gtest.h>

#include <random>

#include "base/base64.hpp"
#include "platform/capture.hpp"
#include "platform/uia.hpp"
#include "src/e2e/calls.hpp"
#include "src/input/input_lock.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/uitree.hpp"
#include "src/guest/privacy.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "platform/notices.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/site/site.hpp"
#include "tests/support/link_rig.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/bot.hpp"
#include "tests/support/viewers_rig.hpp"

namespace viewers_test {
namespace {

namespace fs = std::filesystem;
using public_mode::LinkOutcome;

const std::string KEY_A = "0123456789abcdef0123456789abcdef";
const std::string KEY_B = "fedcba9876543210fedcba9876543210";

struct ViewersRig : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));
  link_test::EnvScope env;
  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  std::shared_ptr<public_mode::AppState> app;
  public_mode::Saved settings = control_settings();
  std::shared_ptr<HeldExecutor> exec = std::make_shared<HeldExecutor>(false);
  std::shared_ptr<qm_test::AgentConn> web;
  std::future<LinkOutcome> done;
  fs::path store_dir;

  ViewersRig() {
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    EXPECT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    env.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
    public_mode::STARTED_MS = env.clock.wall_ms() - 3'600'000;
    auto ex = exec;
    vellact::test_set_dispatch([ex](const json& call) { return ex->run(call); });
    {
      std::lock_guard lk(e2e::seen_requests().mu);
      e2e::seen_requests().ring.clear();
    }
    std::random_device rd;
    store_dir = fs::temp_directory_path() / ("qm-viewers-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(store_dir);
    guest::test_set_store_path(store_dir / "guest.json");
    reset_privacy();
  }
  ~ViewersRig() override {
    if (HasFailure())
      for (auto& l : env.err.all()) std::cerr << "  link: " << l << "\n";
    exec->release_all();
    if (web) web->drop();
    if (done.valid()) done.wait_for(5s);
    public_mode::install_link({});
    public_mode::install_site_texts({});
    public_mode::end_all_sessions(*env.ptr()->banner);
    public_mode::forget_allowed();
    {
      auto& slot = public_mode::pending_prompt();
      std::lock_guard lk(slot.mu);
      slot.pending.reset();
    }
    // Closed as the program closes a request: the box's timer answers No
    // until the box has returned.
    public_mode::prompt_closed_upto().store(public_mode::prompt_number().load());
    public_mode::close_prompt_windows();
    link_test::wait_until([] { return public_mode::prompt_tasks_running() == 0; }, 10s);
    env.clock.advance(std::chrono::hours(1));
    link_test::wait_until([&] { return env.clock.sleepers() == 0; }, 2s);
    rt->shutdown();
    vellact::test_set_dispatch({});
    public_mode::test_set_save_gate({});
    public_mode::test_clear_trust_anchors();
    reset_privacy();
    guest::test_set_store_path(std::nullopt);
    std::error_code ec;
    fs::remove_all(store_dir, ec);
  }

  static void reset_privacy() {
    std::lock_guard lk(guest::store_mutex());
    guest::store() = {};
    guest::live() = {};
  }

  // Dials the test website and runs the link on the upgraded connection.
  void connect() {
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
    public_mode::DialRequest r;
    r.host = "127.0.0.1";
    r.port = site.port();
    r.ws = *public_mode::ws_target(site.url("127.0.0.1"), "/agent");
    auto d = run_sync(rt->executor(), public_mode::dial_website(r));
    ASSERT_TRUE(d && d->ws) << (d ? d->error.text : "no dial");
    done = asio::co_spawn(rt->executor(), public_mode::run_link(std::move(d->ws), app, settings, env.ptr()), asio::use_future);
    web = agents.next_conn();
    ASSERT_TRUE(web);
    ASSERT_EQ(web->next_of_type("hello").value("type", ""), "hello");
    ASSERT_EQ(web->next_of_type("ping").value("type", ""), "ping");
  }

  // Every text the host sent before the answer to a website ping, the host's
  // own pings left out: proof that the link handled everything sent earlier.
  std::vector<json> sync() {
    web->send_json({{"type", "ping"}});
    std::vector<json> got;
    for (;;) {
      auto t = web->next_text();
      if (!t) {
        auto all = web->all_texts();
        ADD_FAILURE() << "no pong; closed " << web->closed() << ", link ended "
                      << (done.wait_for(0s) == std::future_status::ready) << ", sleepers " << env.clock.sleepers()
                      << ", last text " << (all.empty() ? "" : all.back());
        return got;
      }
      if (*t == R"({"type":"pong"})") return got;
      auto j = json::parse(*t);
      if (j.value("type", "") != "ping") got.push_back(j);
    }
  }
  // The next host text that is not one of its pings.
  json next() {
    for (;;) {
      auto j = web->next_json();
      if (j.is_null() || j.value("type", "") != "ping") return j;
    }
  }
  void engage(const std::string& viewer, json extra = json::object()) {
    json m = {{"type", "engage"}, {"viewer", viewer}};
    m.update(extra);
    web->send_json(m);
  }
  static json server_json() { return {{"urls", "turn:relay.test"}, {"username", "u"}, {"credential", "c"}}; }
  static json armed(const std::string& v) { return {{"type", "armed"}, {"viewer", v}}; }
  static json released(const std::string& v) { return {{"type", "release"}, {"viewer", v}}; }

  // The one open connection prompt, once it is shown.
  std::optional<platform::prompt_box::Box> prompt() {
    std::optional<platform::prompt_box::Box> p;
    link_test::wait_until([&] {
      auto all = platform::prompt_box::open_boxes();
      if (all.size() == 1) p = all[0];
      return p.has_value();
    });
    return p;
  }
  // Moves the clock. Each of the link's pings that comes due is awaited
  // before the website speaks again, so nothing the test sends meets the
  // link just as it wakes for its ping.
  void advance(std::chrono::seconds d) {
    auto ticks = (elapsed + d) / 20s - elapsed / 20s;
    env.clock.advance(d);
    elapsed += d;
    for (long i = 0; i < ticks; ++i) EXPECT_EQ(web->next_of_type("ping").value("type", ""), "ping");
  }
  // In steps the link's silence check lets through.
  void pass(std::chrono::seconds total) {
    while (total.count() > 0) {
      auto step = std::min(total, std::chrono::seconds(15));
      advance(step);
      total -= step;
      sync();
    }
  }
  std::chrono::seconds elapsed{0};  // clock time since the link started
  void set(std::function<void(public_mode::Saved&)> f) {
    f(settings);
    if (app) f(*public_mode::lock_saved(*app));
  }
};

TEST_F(ViewersRig, EngageWhileSharingIsOffIsReleased) {
  settings.sharing = false;
  connect();
  engage("v1");
  EXPECT_EQ(next(), released("v1"));
  EXPECT_TRUE(env.sessions->started.empty());
}

TEST_F(ViewersRig, ThePromptDecidesYesNoOrByItsTimeLimit) {
  settings.ask_view = true;
  connect();
  engage("yes", {{"from", "Ann <ann@example.com>"}});
  auto p = prompt();
  ASSERT_TRUE(p);
  EXPECT_NE(p->text.find("The Quillmere account Ann<ann@example.com> wants to view and control this computer."),
            std::string::npos);
  // Another browser while the prompt is open is released at once.
  engage("other", {{"retryKey", KEY_B}});
  EXPECT_EQ(next(), released("other"));
  ASSERT_TRUE(platform::prompt_box::answer(p->id, platform::prompt_box::Answer::yes));
  EXPECT_EQ(next(), armed("yes"));

  engage("no");
  p = prompt();
  ASSERT_TRUE(p);
  EXPECT_NE(p->text.find("Someone wants"), std::string::npos);
  platform::prompt_box::answer(p->id, platform::prompt_box::Answer::no);
  EXPECT_EQ(next(), released("no"));

  engage("silent");
  ASSERT_TRUE(prompt());
  advance(44s);
  EXPECT_TRUE(sync().empty());
  advance(1s);
  EXPECT_EQ(next(), released("silent"));
  EXPECT_TRUE(platform::prompt_box::open_boxes().empty());
  EXPECT_EQ(env.sessions->started.count("yes"), 1u);
  EXPECT_EQ(env.sessions->started.size(), 1u);
}

TEST_F(ViewersRig, ARetryWithin90SecondsConnectsWithoutAskingOnce) {
  settings.ask_view = true;
  connect();
  engage("first", {{"retryKey", KEY_A}});
  auto p = prompt();
  ASSERT_TRUE(p);
  // The browser reloads: a new viewer id with the same key takes the prompt.
  engage("reloaded", {{"retryKey", KEY_A}});
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(env.err.has("Quillmere: the open connect prompt now answers this browser's retry."));
  platform::prompt_box::answer(p->id, platform::prompt_box::Answer::yes);
  EXPECT_EQ(next(), armed("reloaded"));

  // Gone, then back within 90 s with the same key: in without a prompt.
  web->send_json({{"type", "release"}, {"viewer", "reloaded"}});
  pass(60s);
  engage("retry", {{"retryKey", KEY_A}});
  EXPECT_EQ(next(), armed("retry"));
  EXPECT_TRUE(env.err.has("Quillmere: this browser was allowed a moment ago; its retry connects without asking again."));
  // The allowance is used up: the next retry is asked again.
  web->send_json({{"type", "release"}, {"viewer", "retry"}});
  engage("again", {{"retryKey", KEY_A}});
  p = prompt();
  ASSERT_TRUE(p);
  platform::prompt_box::answer(p->id, platform::prompt_box::Answer::yes);
  EXPECT_EQ(next(), armed("again"));

  // An allowance 90 s old is gone.
  web->send_json({{"type", "release"}, {"viewer", "again"}});
  pass(90s);
  engage("late", {{"retryKey", KEY_A}});
  ASSERT_TRUE(prompt());
  EXPECT_TRUE(sync().empty());
}

TEST_F(ViewersRig, ARevokeEndsEverySessionAndKeepsTheLink) {
  settings.relay = true;
  connect();
  web->send_json({{"type", "ready"},
                  {"iceServers", {{{"urls", {"turn:relay.test:3478", "stun:x"}}, {"username", " u "}, {"credential", "c "}}}}});
  engage("a");
  EXPECT_EQ(next(), armed("a"));
  engage("b");
  EXPECT_EQ(next(), armed("b"));
  // Each running session keeps the user-input watch's hooks wanted.
  const auto claims = input_lock::test_watch().viewer_claims;
  EXPECT_GE(claims, 2u);
  EXPECT_TRUE(env.err.has("Quillmere: the website offered 1 relay address(es)."));
  EXPECT_TRUE(env.err.has("Quillmere: opening a session with 1 relay address(es)."));
  // An engage for a viewer that is connected is ignored.
  engage("a");
  EXPECT_TRUE(sync().empty());

  web->send_json({{"type", "revoke"}});
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(env.sessions->wait_ended("a"));
  EXPECT_TRUE(env.sessions->wait_ended("b"));
  EXPECT_TRUE(env.err.has("Quillmere: the website removed this computer or signed it out; 2 session(s) ended."));
  EXPECT_EQ(app->live_sessions.load(), 0u);
  EXPECT_TRUE(link_test::wait_until([&] { return input_lock::test_watch().viewer_claims == claims - 2; }));
  EXPECT_GE(env.router_closes.load(), 1);
  EXPECT_FALSE(web->closed());
  engage("c");
  EXPECT_EQ(next(), armed("c"));
}

TEST_F(ViewersRig, ReadyStoresTheAccountsTheEmailTheTokenAndTheName) {
  settings.relay = false;
  settings.accounts = {{"", "tok", ""}};
  settings.name_locked = false;
  connect();
  // A ready ends the rejection back-off: the next wait is the first again.
  public_mode::with_backoff(*app, [](public_mode::LinkBackoff& b) {
    b.first_rejection = std::chrono::seconds(5);
    b.reconnect_wait = std::chrono::seconds(32);
  });
  const std::string api(64, 'a');
  web->send_json({{"type", "ready"},
                  {"accounts", {" \u00c5nn@Example.COM ", 3, ""}},
                  {"email", " M\u00c9@\u0416\u0423\u041a.COM "},
                  {"apiToken", api},
                  {"name", " The Desk "},
                  {"iceServers", {server_json()}}});
  EXPECT_TRUE(sync().empty());
  {
    auto s = public_mode::lock_saved(*app);
    EXPECT_EQ(s->linked_emails, std::vector<std::string>{"\u00e5nn@example.com"});
    EXPECT_EQ(s->accounts[0].email, "m\u00e9@\u0436\u0443\u043a.com");
    EXPECT_EQ(s->api_token, api);
    EXPECT_EQ(s->name, "The Desk");
    EXPECT_TRUE(s->name_locked);
  }
  public_mode::with_backoff(*app, [](public_mode::LinkBackoff& b) {
    EXPECT_FALSE(b.first_rejection.has_value());
    EXPECT_EQ(b.reconnect_wait, std::chrono::seconds(1));
  });
  EXPECT_TRUE(env.err.has("Quillmere: relay is turned off on this computer."));
  // A name of 43 bytes is not taken, nor one with a control character: it
  // would be written into the log as a line of its own.
  for (std::string bad : {std::string(43, 'n'), std::string("rv\n2026-01-01 00:00:00.000 FORGED"), std::string("a\rb"),
                          std::string("a\x1e" "b"), std::string("a\0b", 3), std::string("a\x7f")}) {
    web->send_json({{"type", "ready"}, {"name", bad}});
    EXPECT_TRUE(sync().empty());
    EXPECT_EQ(public_mode::lock_saved(*app)->name, "The Desk");
  }
}

TEST_F(ViewersRig, PrivacyModeViewersWithAGoodAWrongAndASpentCode) {
  ViewerSide once("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), many("AAAAAAAAAAAAAAAAAAAAAAAAAA");
  {
    std::lock_guard lk(guest::store_mutex());
    auto& s = guest::store();
    s.privacy = true;
    s.vell = KEY_A;
    s.codes = {{"c1", once.hash, qm::to_hex(once.key), 0, true, false},
               {"c2", many.hash, qm::to_hex(many.key), 0, false, false}};
  }
  settings.token = "";
  connect();

  engage("wrong", {{"guest", true}, {"hash", std::string(64, '0')}});
  EXPECT_EQ(next(), released("wrong"));
  // "guest" must be the value true, not the text.
  engage("text", {{"guest", "true"}, {"hash", once.hash}});
  EXPECT_EQ(next(), armed("text"));

  engage("p1", {{"guest", true}, {"hash", once.hash}});
  // The single-use code is spent at admission, on disk, before "armed".
  EXPECT_EQ(next(), (json{{"hash", once.hash}, {"type", "guest-spent"}}));
  EXPECT_EQ(next(), armed("p1"));
  EXPECT_TRUE(env.err.has("Quillmere: a Privacy mode viewer asked to connect."));
  reset_privacy();
  guest::load_store_from(store_dir / "guest.json", false);
  ASSERT_EQ(guest::store().codes.size(), 2u);
  EXPECT_TRUE(guest::store().codes[0].spent);

  engage("p2", {{"guest", true}, {"hash", once.hash}});
  EXPECT_EQ(next(), released("p2"));

  // The viewer's signalling travels sealed both ways.
  engage("p3", {{"guest", true}, {"hash", many.hash}});
  EXPECT_EQ(next(), armed("p3"));
  web->send_json({{"type", "webrtc_offer"}, {"viewer", "p3"}, {"sdp", "plain"}});  // unsealed: dropped
  web->send_json(many.seal({{"type", "webrtc_offer"}, {"sdp", "o"}}, "p3"));
  json answer = next();
  EXPECT_EQ(answer.value("type", ""), "webrtc_answer");
  EXPECT_TRUE(answer.contains("box"));
  EXPECT_EQ(many.open(answer), R"({"sdp":"answer","type":"webrtc_answer","viewer":"p3"})");
  {
    std::lock_guard lk(env.sessions->mu);
    EXPECT_EQ(env.sessions->texts["p3"], std::vector<std::string>{R"({"sdp":"o","type":"webrtc_offer"})"});
  }

  // The code is withdrawn on the page: the link cuts its viewer off.
  EXPECT_TRUE(guest::remove_code("c2"));
  EXPECT_EQ(next(), released("p3"));
  EXPECT_EQ(next(), (json{{"hash", many.hash}, {"type", "guest-revoke"}}));
  EXPECT_TRUE(env.sessions->wait_ended("p3"));
}

// A privacy-mode viewer cut off on the page is let go as a released one is:
// nothing its session still sends reaches the website, also when the same
// viewer id engages again while that session is ending.
TEST_F(ViewersRig, ACutOffViewersSessionIsNotHeardUnderItsIdAgain) {
  ViewerSide many("AAAAAAAAAAAAAAAAAAAAAAAAAA");
  {
    std::lock_guard lk(guest::store_mutex());
    auto& s = guest::store();
    s.privacy = true;
    s.vell = KEY_A;
    s.codes = {{"c2", many.hash, qm::to_hex(many.key), 0, false, false}};
  }
  auto log = env.sessions;
  env.session = [this, log](public_mode::ViewerSessionArgs a) {
    return link_test::lingering_session(&env.clock, log, std::move(a));
  };
  settings.token = "";
  connect();
  engage("p3", {{"guest", true}, {"hash", many.hash}});
  EXPECT_EQ(next(), armed("p3"));
  web->send_json(many.seal({{"type", "webrtc_offer"}, {"sdp", "o"}}, "p3"));
  EXPECT_EQ(next().value("type", ""), "webrtc_answer");
  EXPECT_TRUE(guest::remove_code("c2"));
  EXPECT_EQ(next(), released("p3"));
  EXPECT_EQ(next(), (json{{"hash", many.hash}, {"type", "guest-revoke"}}));
  ASSERT_TRUE(env.sessions->wait([&] { return env.sessions->lingering.count("p3") == 1; }));
  engage("p3");  // the same id again, as an ordinary viewer
  EXPECT_EQ(next(), armed("p3"));
  ASSERT_TRUE(link_test::wait_until([&] { return env.clock.sleeping_after(0, env.clock.now() + 1s); }));
  advance(1s);  // the old session sends its last texts and ends
  ASSERT_TRUE(env.sessions->wait_ended("p3"));
  std::this_thread::sleep_for(200ms);  // time for a late text to be on its way
  web->send_json({{"type", "webrtc_offer"}, {"viewer", "p3"}, {"sdp", "o"}});
  // The first text is the new session's answer, and nothing else follows.
  json first = next();
  EXPECT_EQ(first.value("type", ""), "webrtc_answer");
  EXPECT_EQ(first.dump().find("late"), std::string::npos) << first.dump();
  std::this_thread::sleep_for(200ms);
  auto got = sync();
  EXPECT_TRUE(got.empty()) << json(got).dump();
}

// The spent mark must be on disk before the viewer gets further: when the
// file cannot be written the viewer is refused, and the code stays spent.
TEST_F(ViewersRig, ASingleUseCodeThatCannotBeMarkedOnDiskRefusesItsViewer) {
  ViewerSide once("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  {
    std::lock_guard lk(guest::store_mutex());
    auto& s = guest::store();
    s.privacy = true;
    s.vell = KEY_A;
    s.codes = {{"c1", once.hash, qm::to_hex(once.key), 0, true, false}};
  }
  fs::create_directories(store_dir / "guest.json.saving");  // nothing can be written there
  settings.token = "";
  connect();
  engage("p1", {{"guest", true}, {"hash", once.hash}});
  EXPECT_EQ(next(), released("p1"));
  EXPECT_TRUE(env.err.has("could not be marked as used"));
  {
    std::lock_guard lk(guest::store_mutex());
    ASSERT_EQ(guest::store().codes.size(), 1u);
    EXPECT_TRUE(guest::store().codes[0].spent);
  }
  EXPECT_FALSE(fs::exists(store_dir / "guest.json"));
  engage("p2", {{"guest", true}, {"hash", once.hash}});
  EXPECT_EQ(next(), released("p2"));
  EXPECT_TRUE(sync().empty());
  std::lock_guard lk(env.sessions->mu);
  EXPECT_TRUE(env.sessions->started.empty());
}

TEST_F(ViewersRig, TheNinthCallInFlightIsAnsweredBusy) {
  settings.allow_plain = true;
  exec = std::make_shared<HeldExecutor>(true);
  auto ex = exec;
  vellact::test_set_dispatch([ex](const json& call) { return ex->run(call); });
  connect();
  for (int i = 1; i <= 8; ++i) {
    std::string id = "w";
    id += std::to_string(i);
    web->send_json({{"type", "wait"}, {"id", id}});
  }
  ASSERT_TRUE(exec->wait_running(8));
  web->send_json({{"type", "click"}, {"id", "ninth"}});
  EXPECT_EQ(next(), json::parse(R"({"err":"busy","error":"busy","id":"ninth","ok":false,"type":"vell"})"));
  exec->release_all();
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.insert(next().value("id", ""));
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_TRUE(wait_until([] { return public_mode::calls_in_flight().load() == 0; }));
  // Plain calls need end-to-end encryption once plain calls are off.
  set([](public_mode::Saved& s) { s.allow_plain = false; });
  web->send_json({{"type", "click"}, {"id", "p"}});
  EXPECT_EQ(next(), json::parse(R"({"error":"plain","id":"p","ok":false,"type":"vell"})"));
  web->send_json({{"type", "status"}, {"id", "s"}});
  EXPECT_EQ(next().value("id", ""), "s");
}

TEST_F(ViewersRig, EndToEndCallsAcceptedReplayedStaleAndTampered) {
  connect();
  Bot bot(settings.e2e_secret, settings.e2e_psk);
  const auto now = static_cast<std::uint64_t>(env.clock.wall_ms());

  auto call = bot.seal({{"type", "click"}, {"x", 1}}, now, "r1");
  web->send_json(call.msg);
  auto reply = next();
  EXPECT_EQ(reply.value("id", ""), "r1");
  EXPECT_EQ(Bot::open_reply(reply, call.reply_key), json::parse(R"({"id":"r1","ok":true,"ran":"click","type":"vell"})"));

  web->send_json(call.msg);
  EXPECT_EQ(Bot::open_reply(next(), call.reply_key),
            json::parse(R"({"error":"replay","id":"r1","ok":false,"type":"vell"})"));

  auto stale = bot.seal({{"type", "click"}}, now - 121'000, "r2");
  web->send_json(stale.msg);
  EXPECT_EQ(Bot::open_reply(next(), stale.reply_key),
            json::parse(R"({"error":"clock","id":"r2","ok":false,"type":"vell"})"));

  auto tampered = bot.seal({{"type", "click"}}, now, "r3");
  std::string c = tampered.msg["c"];
  c[0] = c[0] == 'A' ? 'B' : 'A';
  tampered.msg["c"] = c;
  web->send_json(tampered.msg);
  EXPECT_EQ(next(), json::parse(R"({"error":"e2e-key","id":"r3","ok":false,"type":"vell"})"));
  EXPECT_EQ(exec->calls(), 1u);
  EXPECT_TRUE(env.err.has("Quillmere: refused an end-to-end encrypted website call (replay)."));
  EXPECT_TRUE(env.err.has("Quillmere: refused an end-to-end encrypted website call (clock)."));
  EXPECT_TRUE(env.err.has("Quillmere: an end-to-end encrypted website call did not open with this computer's key."));
}


// Width and height from a JPEG's start-of-frame marker, after its base64.
std::optional<std::pair<int, int>> jpeg_size_b64(const std::string& s) {
  auto j = qm::base64_decode(s).value_or(qm::Bytes{});
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) return std::nullopt;
    std::uint8_t m = j[i + 1];
    if (m >= 0xC0 && m <= 0xC3) return std::pair{(j[i + 7] << 8) | j[i + 8], (j[i + 5] << 8) | j[i + 6]};
    i += 2 + ((j[i + 2] << 8) | j[i + 3]);
  }
  return std::nullopt;
}

// The real agent actions behind the link: the website's bot asks plain and
// end-to-end sealed, and reads pictures, changes, the tree and batches.
TEST_F(ViewersRig, AgentActionsAnswerTheBotThroughTheLink) {
  vellact::test_set_dispatch({});
  snapopt::test_forget_snapshots();
  uitree::test_forget_tree();
  input_lock::test_reset();
  input_lock::test_quiet_watch_loop(true);
#if !defined(_WIN32)
  namespace pc = platform::capture;
  auto desktop = [](std::uint8_t g) {
    pc::Pixels p;
    p.width = 640;
    p.height = 360;
    p.bgra.assign(std::size_t(640) * 360 * 4, 40);
    for (std::size_t i = 0; i < 200 * 640 * 4; i += 4) p.bgra[i + 1] = g;  // the top rows
    return p;
  };
  pc::standin::reset();
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, 640, 360}}}, false, {}});
  pc::standin::set_desktop(0, 0, desktop(40));
  pc::standin::set_cursor(pc::Point{-50, -50});
#endif
  settings.allow_plain = true;
  connect();
  Bot bot(settings.e2e_secret, settings.e2e_psk);
  [[maybe_unused]] const auto now = static_cast<std::uint64_t>(env.clock.wall_ms());

  web->send_json({{"type", "snap"}, {"id", "s1"}, {"w", 160}});
  auto first = next();
  ASSERT_EQ(first.value("ok", false), true) << first;
  EXPECT_EQ(jpeg_size_b64(first["image"]), (std::pair{first["iw"].get<int>(), first["ih"].get<int>()}));
  EXPECT_EQ(first["iw"], 160);

#if !defined(_WIN32)
  pc::standin::set_desktop(0, 0, desktop(250));
  auto sealed = bot.seal({{"type", "snap"}, {"since", first["tok"]}, {"w", 160}}, now, "s2");
  web->send_json(sealed.msg);
  auto second = Bot::open_reply(next(), sealed.reply_key);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->value("ok", false), true) << *second;
  // The top five of nine rows changed: one run per row, so five areas, and
  // the picture is their bounding box.
  EXPECT_EQ((*second)["chg"].size(), 5u);
  EXPECT_EQ((*second)["box"], json::parse(R"({"h":0.556,"w":1.0,"x":0.0,"y":0.0})"));

  // A click on an element of the window in front reaches it.
  using Fake = platform::uia::standin::FakeNode;
  auto button = std::make_shared<Fake>();
  button->control_type = 50000;
  button->name = u"Send";
  button->rect = platform::uia::Box{20, 30, 120, 60};
  button->invoke = platform::uia::PatternAnswer::done;
  auto window = std::make_shared<Fake>();
  window->control_type = 50032;
  window->name = u"Mail";
  window->rect = platform::uia::Box{0, 0, 640, 360};
  window->children = {button};
  platform::uia::standin::reset();
  platform::uia::standin::set_window(5, window);
  platform::uia::standin::set_foreground(5);
  input_lock::test_force_healthy(true);
  auto tree = bot.seal({{"type", "ui"}}, now, "u1");
  web->send_json(tree.msg);
  auto lines = Bot::open_reply(next(), tree.reply_key);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)["t"], "e1 window \"Mail\" 0,0,640,360\ne2 button \"Send\" 20,30,100,30");
  // The element id rides on the call's own id, as the website sends it.
  auto click = bot.seal({{"type", "uiclick"}}, now, "e2");
  web->send_json(click.msg);
  EXPECT_EQ(Bot::open_reply(next(), click.reply_key), json::parse(R"({"id":"e2","ok":true,"type":"vell"})"));
  EXPECT_EQ(button->invoked, 1);
  input_lock::test_force_healthy(false);
#else
  // UI Automation is not registered under wine: its own sentence comes back.
  web->send_json({{"type", "ui"}, {"id", "u1"}});
  auto ui = next();
  EXPECT_TRUE(ui["err"] == "UI Automation is not available on this computer. Use snapshot or OCR." ||
              ui["err"] == "No window is focused. Click a window, or call GET /ui?scope=all.")
      << ui;
  input_lock::test_force_healthy(false);
#endif

  // A batch stops at its first failure: the watch is off, so its first
  // click does not run and the key after it never starts.
  web->send_json({{"type", "batch"}, {"id", "b1"}, {"a", {{{"op", "click"}}, {{"op", "key"}, {"key", "enter"}}}}});
  EXPECT_EQ(next(), json::parse(R"({"err":"The user-input watch is not running. Agent mouse and keyboard stay off.","i":0,"id":"b1","ok":false,"type":"vell"})"));

  input_lock::test_force_healthy(std::nullopt);
  input_lock::test_quiet_watch_loop(false);
  input_lock::test_reset();
#if !defined(_WIN32)
  platform::uia::standin::reset();
  pc::standin::reset();
#endif
}

}  // namespace
}  // namespace viewers_test
