// The link's message loop on an in-memory connection, with time driven by
// hand: the hello, pings and their limits, dispatch, the ways the link ends,
// and the sessions it holds across a drop.
#include "base/json_text.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "tests/support/link_rig.hpp"

namespace link_test {
namespace {

using public_mode::LinkOutcome;

struct LinkRig : ::testing::Test {
  // The runtime is stopped first and destroyed last: the clock's sleepers
  // belong to its io_context.
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(3));
  EnvScope env;
  std::shared_ptr<public_mode::AppState> app;
  std::unique_ptr<FakeSite> site;
  std::shared_ptr<MemEnd> site_end;
  std::future<LinkOutcome> done;
  public_mode::Saved settings = test_settings();

  LinkRig() {
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
  }
  ~LinkRig() override { end_link(*rt, env, done, site.get()); }

  // Starts a link on a new in-memory connection (already closed by the
  // website when `closed`).
  void start(bool closed = false) {
    auto [host, s] = memory_pipe(rt->executor());
    site_end = s;
    if (closed) s->close();
    site = std::make_unique<FakeSite>(s, rt->executor());
    done = run_memory_link(*rt, host, app, settings, env);
  }
  // Starts a link and reads its hello and first ping.
  json greet() {
    start();
    auto hello = site->next_json();
    EXPECT_EQ(hello.value("type", ""), "hello");
    EXPECT_EQ(site->next_text().value_or(""), R"({"token":"tok","type":"ping"})");
    return hello;
  }
  std::optional<LinkOutcome> outcome(std::chrono::milliseconds limit = 5s) {
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
  void engage(const std::string& viewer, bool offer) {
    site->send_json({{"type", "engage"}, {"viewer", viewer}});
    EXPECT_EQ(site->next_text().value_or(""), R"({"type":"armed","viewer":")" + viewer + R"("})");
    if (offer) {
      site->send_json({{"type", "webrtc_offer"}, {"viewer", viewer}, {"sdp", "o"}});
      auto answer = site->next_json();
      EXPECT_EQ(answer.value("type", ""), "webrtc_answer");
      EXPECT_EQ(answer.value("viewer", ""), viewer);
    }
  }
  // A round trip that proves every earlier website message was handled.
  void sync() {
    site->send_json({{"type", "ping"}});
    EXPECT_EQ(site->next_text().value_or(""), R"({"type":"pong"})");
  }
  void advance(std::chrono::seconds s) { env.clock.advance(s); }
};

TEST(LinkHello, TokenHashAndTheFieldsOfAComputerWithoutToken) {
  EXPECT_EQ(public_mode::token_hash(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(public_mode::token_hash(std::string(63, 'a')), "");
  EXPECT_EQ(public_mode::token_hash(std::string(64, 'g')), "");
  auto s = test_settings();
  s.token = "";
  auto h = public_mode::build_hello(s, "Desk", "DESK-1", {}, json{{"privacy", true}, {"vell", "v"}}, true);
  for (auto key : {"name", "windows", "publicKey", "token"}) EXPECT_EQ(h[key], "") << key;
  EXPECT_EQ(h["privacy"], true);
  // Without a live code the names stay.
  EXPECT_EQ(public_mode::build_hello(s, "Desk", "DESK-1", {}, std::nullopt, false)["name"], "Desk");
}

TEST_F(LinkRig, HelloIsCompactSortedAndCarriesTheSettingsCopy) {
  settings.api_token = std::string(64, 'a');
  start();
  auto raw = site->next_text().value_or("");
  auto hello = json::parse(raw);
  EXPECT_EQ(json_text::compact(hello), raw);  // compact, keys in byte order
  auto live = public_mode::lock_saved(*app);
  EXPECT_EQ(hello, (json{{"type", "hello"}, {"held", json::array()}, {"token", "tok"}, {"name", live->name},
                         {"windows", live->windows_name}, {"publicKey", "pk"}, {"relay", true}, {"build", 93},
                         {"sharing", true}, {"e2e", 1},
                         {"apiHash", "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"}}));
}

TEST_F(LinkRig, AWebsiteThatNeverAnswersKeepsTheLinkUntil50SecondsOfSilence) {
  greet();
  advance(20s);
  EXPECT_EQ(site->next_text().value_or(""), R"({"token":"tok","type":"ping"})");
  EXPECT_TRUE(site->next_ping());
  advance(10s);  // t = 30: any frame counts as a sign of life
  sync();
  advance(10s);
  EXPECT_EQ(site->next_json().value("type", ""), "ping");
  advance(20s);  // t = 60: 30 s since the last frame
  EXPECT_EQ(site->next_json().value("type", ""), "ping");
  EXPECT_FALSE(env.err.has("silent"));
  advance(20s);  // t = 80: 50 s
  ASSERT_TRUE(env.err.wait_for("Quillmere: the website connection was silent for 50 s. Connecting again."));
  auto o = outcome();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has_value());  // a drop: the loop may connect again
}

struct PongCase {
  bool with_session;
  int limit;
};

TEST_F(LinkRig, OnceAnsweredAPingHas6SecondsWithoutSessionsAnd25WithOne) {
  std::size_t ended = 0;
  for (PongCase c : {PongCase{false, 6}, PongCase{true, 25}}) {
    SCOPED_TRACE(c.limit);
    ++ended;
    greet();
    site->send_json({{"type", "pong"}});
    if (c.with_session) engage("v1", false);
    sync();
    advance(20s);
    ASSERT_TRUE(site->next_ping());
    if (c.with_session) {
      // A second unanswered ping does not move the limit of the first.
      advance(20s);
      ASSERT_TRUE(site->next_ping());
      advance(std::chrono::seconds(c.limit - 20 - 1));
    } else {
      advance(std::chrono::seconds(c.limit - 1));
    }
    // A round trip through the loop after the clock moved: a limit one second
    // short would have ended the link before the loop read it.
    sync();
    EXPECT_EQ(env.err.count("did not answer"), ended - 1);
    advance(1s);
    ASSERT_TRUE(env.err.wait_for("Quillmere: the website did not answer the program's ping within " +
                                 std::to_string(c.limit) + " s. Connecting again."));
    auto o = outcome();
    ASSERT_TRUE(o && o->has_value());
  }
}

TEST_F(LinkRig, WebsiteTextsAreDispatchedByKindAndRelayedByViewer) {
  greet();
  site->send_json({{"type", "ping"}, {"extra", 1}});
  EXPECT_EQ(site->next_text().value_or(""), R"({"type":"pong"})");
  engage("v1", true);
  // Only the exact kind is known; "Ping" is relayed like any other text.
  site->send_json({{"type", "Ping"}, {"viewer", "v1"}});
  site->send_json({{"type", "webrtc_ice_candidate"}, {"viewer", "v9"}});  // nobody: dropped
  site->send_text("not json");                                              // viewer "default": nobody
  engage("default", false);
  site->send_text("not json");
  site->send_text("[1,2]");
  site->send_json({{"type", "engage"}, {"viewer", "v1"}});  // already connected: ignored,
  sync();                                                  // so the pong comes next
  ASSERT_TRUE(env.sessions->wait([&] { return env.sessions->texts["default"].size() == 2; }));
  {
    std::lock_guard lk(env.sessions->mu);
    EXPECT_EQ(env.sessions->texts["v1"], (std::vector<std::string>{R"({"sdp":"o","type":"webrtc_offer","viewer":"v1"})",
                                                                   R"({"type":"Ping","viewer":"v1"})"}));
    EXPECT_EQ(env.sessions->texts["default"], (std::vector<std::string>{"not json", "[1,2]"}));
    EXPECT_FALSE(env.sessions->texts.contains("v9"));
  }
  EXPECT_EQ(app->live_sessions.load(), 2u);
  site->send_json({{"type", "release"}, {"viewer", "v1"}});
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  sync();
  EXPECT_EQ(app->live_sessions.load(), 1u);
  // Sharing off refuses an engage.
  public_mode::lock_saved(*app)->sharing = false;
  site->send_json({{"type", "engage"}, {"viewer", "v2"}});
  EXPECT_EQ(site->next_text().value_or(""), R"({"type":"release","viewer":"v2"})");
}

TEST_F(LinkRig, AReleasedSessionThatIgnoresItsClosedChannelIsCancelledAfterFiveSeconds) {
  // This session never looks at its channel again; a guard in its frame
  // notes when the cancellation releases it.
  auto log = env.sessions;
  env.session = [log, clock = &env.clock](public_mode::ViewerSessionArgs a) -> qm::Task<void> {
    return [](std::shared_ptr<SessionLog> log, qm::Clock* clock, std::string id) -> qm::Task<void> {
      struct Ended {
        std::shared_ptr<SessionLog> log;
        std::string id;
        ~Ended() {
          std::lock_guard lk(log->mu);
          log->ended.insert(id);
          log->cv.notify_all();
        }
      } guard{log, id};
      co_await clock->sleep_for(std::chrono::hours(24));
    }(log, clock, a.viewer_id);
  };
  greet();
  engage("v1", false);
  site->send_json({{"type", "release"}, {"viewer", "v1"}});
  sync();
  std::this_thread::sleep_for(50ms);
  advance(4s);
  EXPECT_FALSE(env.sessions->wait_ended("v1", 1, 100ms));
  advance(1s);
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_TRUE(env.err.wait_for("Quillmere session: teardown took too long, stopping it."));
}

TEST_F(LinkRig, AWebsiteCloseEndsEverySessionAndHoldsNone) {
  greet();
  engage("v1", true);
  engage("v2", true);
  site->send_close(1000);
  ASSERT_TRUE(env.err.wait_for("Quillmere: 2 session(s) ended with the website's close (only a dropped link keeps sessions)."));
  EXPECT_TRUE(env.err.has("Quillmere: the website closed the connection (code 1000). Connecting again."));
  auto echo = site->next_frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->op, 8);
  EXPECT_EQ(echo->payload, std::string("\x03\xe8", 2));
  auto o = outcome();
  ASSERT_TRUE(o && o->has_value());
  EXPECT_TRUE(env.sessions->wait_ended("v1") && env.sessions->wait_ended("v2"));
  EXPECT_EQ(public_mode::held_count(), 0u);

  greet();
  site->send_close(std::nullopt);
  ASSERT_TRUE(env.err.wait_for("(code 0)"));
  EXPECT_EQ(env.err.count("session(s) ended"), 1u);
}

TEST_F(LinkRig, ARejectEndsTheLinkWithItsWord) {
  struct Case {
    json reason;
    const char* word;
  };
  for (auto& c : std::vector<Case>{{"busy", "busy"}, {"token", "token"}, {"website", "website"}, {"Busy", "retry"},
                                   {5, "retry"}, {nullptr, "retry"}}) {
    SCOPED_TRACE(c.word);
    greet();
    engage("v1", true);
    json m{{"type", "reject"}};
    if (!c.reason.is_null()) m["reason"] = c.reason;
    site->send_json(m);
    auto o = outcome();
    ASSERT_TRUE(o);
    ASSERT_FALSE(o->has_value());
    EXPECT_EQ(o->error().text, c.word);
    EXPECT_EQ(public_mode::held_count(), 0u);  // a reject holds nothing
  }
}

// A reset raised the moment the website reads the hello, or right after the
// first ping, still ends the link.
TEST_F(LinkRig, AResetRaisedRightAfterTheHelloIsNotLost) {
  for (bool after_ping : {false, true}) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(after_ping ? "after the ping " : "on the hello ") + std::to_string(i));
      start();
      EXPECT_EQ(site->next_json().value("type", ""), "hello");
      if (after_ping) {
        EXPECT_EQ(site->next_text().value_or(""), R"({"token":"tok","type":"ping"})");
      }
      app->link_reset.raise();
      auto o = outcome();
      ASSERT_TRUE(o);
      EXPECT_TRUE(o->has_value());
    }
  }
}

// Texts of 5,000 nested levels (about 10 KB) in the kinds that reach a task
// of their own: read as texts that are not JSON, answered by nobody, and the
// link goes on.
TEST_F(LinkRig, DeeplyNestedWebsiteTextsNeverBecomeValues) {
  greet();
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (std::string kind : {"status", "help", "e2e"}) {
    site->send_text(R"({"type":")" + kind + R"(","id":"deep","x":)" + deep + "}");
    sync();  // the next text is the pong: no reply to the deep one
  }
  site->send_text(R"({"type":"status","id":"ok","x":)" + std::string(127, '[') + std::string(127, ']') + "}");
  EXPECT_EQ(site->next_json().value("id", ""), "ok");
}

// A viewer's offer or candidate may carry an unknown member of any depth: it
// still reaches that viewer's session whole (which skips the member), not
// the "default" one.
TEST_F(LinkRig, ViewerSignalsWithADeepUnknownMemberReachTheirSession) {
  greet();
  engage("v1", false);
  engage("default", false);
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> texts = {
      R"({"type":"webrtc_offer","viewer":"v1","offer":{"sdp":"o","x":)" + deep + "}}",
      R"({"x":)" + deep + R"(,"type":"webrtc_ice_candidate","viewer":"v1","candidate":null})",
  };
  for (const auto& t : texts) site->send_text(t);
  site->send_text(R"({"type":"webrtc_offer","viewer":"v1","x":)" + std::string(5000, '[') + "}");  // not JSON
  auto answer = site->next_json();  // the session took the offer
  EXPECT_EQ(answer.value("type", ""), "webrtc_answer");
  EXPECT_EQ(answer.value("viewer", ""), "v1");
  ASSERT_TRUE(env.sessions->wait(
      [&] { return env.sessions->texts["v1"].size() >= 2 && !env.sessions->texts["default"].empty(); }));
  std::lock_guard lk(env.sessions->mu);
  EXPECT_EQ(env.sessions->texts["v1"], texts);
  EXPECT_EQ(env.sessions->texts["default"].size(), 1u);  // the broken text, as any text that is not JSON
}

// A number of a million digits, in a text of the website's own or in a
// viewer's signal it relays, never holds the link: the next ping is answered
// within a second (mingw's strtod took minutes over such a number).
TEST_F(LinkRig, AMillionDigitNumberDoesNotHoldTheLink) {
  greet();
  const std::string number = "0." + std::string(1'000'000, '1');
  for (const std::string& text : {R"({"type":"pong","x":)" + number + "}",
                                  R"({"type":"webrtc_offer","viewer":"nobody","sdp":"o","x":)" + number + "}"}) {
    site->send_text(text);
    const auto start = std::chrono::steady_clock::now();
    sync();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << text.substr(0, 30);
  }
}

// An offer or candidate over the 1 MiB a session reads is refused before it
// is read, with a line that names the viewer and the size; one at the limit
// and other kinds are relayed as before.
TEST_F(LinkRig, ViewerSignalsOverOneMebibyteAreRefusedWithALine) {
  greet();
  engage("v1", false);
  auto padded = [](std::string head, std::size_t size) {
    head += R"(,"pad":")";
    head += std::string(size - head.size() - 2, 'p');
    return head + "\"}";
  };
  const std::size_t limit = 1 << 20;
  const std::string at_limit = padded(R"({"type":"webrtc_ice_candidate","viewer":"v1")", limit);
  const std::string other = padded(R"({"type":"Ping","viewer":"v1")", limit);
  site->send_text(padded(R"({"type":"webrtc_offer","viewer":"v1")", limit + 1));
  site->send_text(padded(R"({"viewer":"v1","type":"webrtc_ice_candidate")", 12'000'000));
  site->send_text(at_limit);
  site->send_text(other);
  // Carrying 14 MB through the in-memory link takes the sanitizer build
  // seconds, longer still beside other tests: the round trip gets longer than
  // the usual wait.
  site->send_json({{"type", "ping"}});
  EXPECT_EQ(site->next_text(60s).value_or(""), R"({"type":"pong"})");
  ASSERT_TRUE(env.sessions->wait([&] { return env.sessions->texts["v1"].size() >= 2; }));
  {
    std::lock_guard lk(env.sessions->mu);
    EXPECT_EQ(env.sessions->texts["v1"], (std::vector<std::string>{at_limit, other}));
  }
  EXPECT_TRUE(env.err.has("Quillmere: viewer v1 sent a signal of 1048577 bytes, more than the 1048576 a signal may "
                          "have; it was dropped."));
  EXPECT_TRUE(env.err.has("Quillmere: viewer v1 sent a signal of 12000000 bytes"));
}

// Whatever form the parse would hand on to a session as a viewer's signal
// (an array, which reads as no object and goes to "default", a byte-order
// mark or white space before the object, escaped names, the kind behind the
// big member, no kind or one the link does not read) is refused over 1 MiB
// before it is read, with the one line: the next ping is answered at once
// although a parse would build millions of values. Kinds of the link's own
// are read as before.
TEST_F(LinkRig, EveryFormOfAnOversizedSignalIsRefusedBeforeItIsRead) {
  greet();
  engage("v1", false);
  engage("default", false);
  std::string many = "[";
  while (many.size() < 1'600'000) many += "0,";
  many += "0]";
  const std::string body = R"("viewer":"v1","offer":{"sdp":"o","x":)" + many + "}";
  const std::string object = R"({"type":"webrtc_offer",)" + body + "}";
  // A long id is cut where a letter ends: this one's 64th byte is the
  // first half of the letter "é".
  const std::string long_id = std::string(63, 'v') + "\xc3\xa9" + "tail";
  struct Form {
    const char* name;
    std::string text;
    std::string shown;  // the viewer as the line names it
  } forms[] = {
      {"object", object, "v1"},
      {"array", R"(["webrtc_offer",{"sdp":"o","x":)" + many + "},null]", "default"},
      {"byte-order mark", "\xef\xbb\xbf" + object, "v1"},
      {"leading white space", " \r\n\t " + object, "v1"},
      {"escaped names", R"({"\u0074ype":"webrtc\u005foffer","vi\u0065wer":"v1","x":)" + many + "}", "v1"},
      {"the kind after the big member", R"({"viewer":"v1","x":)" + many + R"(,"type":"webrtc_ice_candidate"})", "v1"},
      {"the kind given twice", R"({"type":"ready",)" + body + R"(,"type":"webrtc_offer"})", "v1"},
      {"no kind", "{" + body + "}", "v1"},
      {"a kind the link does not read", R"({"type":"Ping",)" + body + "}", "v1"},
      {"not JSON", R"({"type":"webrtc_offer",)" + body, "v1"},
      {"a kind of the link's own in a text that is not JSON", R"({"type":"pong","viewer":"v1",,)" + body + "}",
       "default"},
      {"a long viewer id", R"({"type":"webrtc_offer","viewer":")" + long_id + R"(","x":)" + many + "}",
       std::string(63, 'v') + "..."},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    ASSERT_GT(f.text.size(), std::size_t(1) << 20);
    site->send_text(f.text);
    const auto start = std::chrono::steady_clock::now();
    sync();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(env.err.count("Quillmere: viewer " + f.shown + " sent a signal of " + std::to_string(f.text.size()) +
                            " bytes, more than the 1048576 a signal may have; it was dropped."),
              1u);
  }
  // A kind of the link's own is still read whole.
  site->send_text(R"({"type":"status","id":"big","x":)" + many + "}");
  EXPECT_EQ(site->next_json(30s).value("id", ""), "big");
  std::lock_guard lk(env.sessions->mu);
  EXPECT_TRUE(env.sessions->texts["v1"].empty());
  EXPECT_TRUE(env.sessions->texts["default"].empty());
}

// A viewer's text of a megabyte in one-byte WebSocket fragments, with a
// WebSocket Ping among them, holds neither the link nor its reader: the
// Ping is answered, the text reaches its session whole, and the ping behind
// it is answered at once.
TEST_F(LinkRig, ATextInOneByteFragmentsDoesNotHoldTheLink) {
  greet();
  engage("v1", false);
  std::string text = R"({"type":"webrtc_ice_candidate","viewer":"v1","candidate":null,"pad":")";
  text += std::string(1'000'000 - text.size() - 2, 'p') + "\"}";
  std::string bytes;
  bytes.reserve(3 * text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A frame of one byte: opcode and end bit, the length 1, the byte.
    bytes += char((i + 1 == text.size() ? 0x80 : 0) | (i == 0 ? 1 : 0));
    bytes += '\x01';
    bytes += text[i];
    if (i == text.size() / 2) bytes += public_mode::ws_server_frame(9, "amid");
  }
  ASSERT_EQ(bytes.substr(0, 3), public_mode::ws_server_frame(1, "{", false));
  site->send_raw(bytes);
  const auto start = std::chrono::steady_clock::now();
  std::optional<ClientFrame> pong;
  while (auto f = site->next_frame(30s)) {
    if (f->op == 10) {
      pong = f;
      break;
    }
  }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "amid");
  sync();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(env.sessions->wait([&] { return !env.sessions->texts["v1"].empty(); }));
  std::lock_guard lk(env.sessions->mu);
  EXPECT_EQ(env.sessions->texts["v1"], std::vector<std::string>{text});
}

TEST_F(LinkRig, ALinkResetEndsSessionsAndTheLinkWithoutAWord) {
  greet();
  engage("v1", true);
  app->link_reset.raise();
  auto o = outcome();
  ASSERT_TRUE(o && o->has_value());
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_EQ(public_mode::held_count(), 0u);
  EXPECT_FALSE(env.err.has("Quillmere: the website"));
}

TEST_F(LinkRig, TextsForTheWebsiteGoOutUnchangedWhileTheLinkRuns) {
  greet();
  auto sender = public_mode::site_text_sender();
  EXPECT_TRUE(sender.send(R"({"z":1,"a":2})"));
  EXPECT_EQ(site->next_text().value_or(""), R"({"z":1,"a":2})");
  site->drop();
  ASSERT_TRUE(outcome());
  EXPECT_FALSE(sender.send("lost"));  // the link is gone
}

TEST_F(LinkRig, AHelloThatCannotBeSentIsAnErrorOutcome) {
  start(true);
  auto o = outcome();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
}

TEST_F(LinkRig, ADropHoldsOfferedSessionsAndTheNewestWatchdogEndsThem) {
  greet();
  engage("v1", true);
  engage("v2", false);  // never offered: ends with the drop
  site->drop();
  ASSERT_TRUE(env.err.wait_for(
      "Quillmere: the website link ended; 1 live session(s) keep running for up to 60 s while it reconnects."));
  EXPECT_TRUE(env.err.has("Quillmere: the website connection closed. Connecting again."));
  ASSERT_TRUE(outcome());
  EXPECT_TRUE(env.sessions->wait_ended("v2"));
  EXPECT_EQ(public_mode::held_count(), 1u);
  app->live_sessions = 1;  // what the link loop sets after a link

  // Back at once: the held viewer is in the hello and belongs to this link.
  auto hello = greet();
  EXPECT_EQ(hello["held"], json::array({"v1"}));
  EXPECT_EQ(public_mode::held_count(), 0u);
  advance(20s);
  ASSERT_TRUE(site->next_ping());
  advance(10s);  // t = 30: the second drop
  site->drop();
  ASSERT_TRUE(env.err.wait_for("keep running", 2));
  ASSERT_TRUE(outcome());
  const auto t0 = env.clock.now() - 30s;
  ASSERT_TRUE(wait_until([&] { return env.clock.sleepers() == 2; }));  // the two watchdogs
  advance(30s);  // t = 60: the first watchdog finds a newer hold
  ASSERT_TRUE(wait_until([&] { return env.clock.sleepers() == 1; }));
  {
    std::lock_guard lk(env.sessions->mu);
    EXPECT_EQ(env.sessions->ended.count("v1"), 0u);
  }
  advance(30s);  // t = 90: 60 s after the second drop
  ASSERT_TRUE(env.err.wait_for("Quillmere: the website link did not come back within 60 s; ending 1 held session(s)."));
  // Written by the second watchdog at its deadline, not by the first at 60 s.
  EXPECT_EQ(env.err_time("did not come back"), t0 + 90s);
  EXPECT_EQ(env.err.count("did not come back"), 1u);
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_TRUE(wait_until([&] { return app->live_sessions.load() == 0 && env.router_closes.load() == 1; }));
}

TEST_F(LinkRig, SessionsOfALinkDuringWhichAllWereEndedAreNotHeld) {
  greet();
  engage("v1", true);
  public_mode::end_all_sessions(*env.ptr()->banner);
  site->drop();
  ASSERT_TRUE(outcome());
  EXPECT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_EQ(public_mode::held_count(), 0u);
  EXPECT_FALSE(env.err.has("keep running"));
}

// A session whose viewer goes away by itself: a text {"type":"bye"} ends it
// at once, {"type":"bye-later"} 5 s of clock time later (also while the link
// is down). Offers are answered as the recording session does.
qm::Task<void> leaving_session(qm::Clock* clock, std::shared_ptr<SessionLog> log, public_mode::ViewerSessionArgs a) {
  const std::string id = a.viewer_id;
  bool later = false;
  for (;;) {
    auto t = co_await a.signals_in.recv();
    if (!t) break;
    auto j = json::parse(*t, nullptr, false);
    const std::string type = j.is_object() ? j.value("type", "") : "";
    if (type == "webrtc_offer") a.signals_out.send(R"({"type":"webrtc_answer","sdp":"answer"})");
    if (type == "bye") break;
    if (type == "bye-later") {
      later = true;
      break;
    }
  }
  if (later) co_await clock->sleep_for(5s);
  std::lock_guard lk(log->mu);
  log->ended.insert(id);
  log->cv.notify_all();
}

TEST_F(LinkRig, ASessionThatEndsByItselfLeavesTheListTheCountsAndTheHeldViewers) {
  auto log = env.sessions;
  env.session = [this, log](public_mode::ViewerSessionArgs a) { return leaving_session(&env.clock, log, std::move(a)); };
  greet();
  engage("v1", true);
  EXPECT_EQ(app->live_sessions.load(), 1u);
  site->send_json({{"type", "bye"}, {"viewer", "v1"}});
  ASSERT_TRUE(env.sessions->wait_ended("v1"));
  EXPECT_TRUE(wait_until([&] { return env.banner_released.load() == 1 && env.router_closes.load() == 1; }));
  EXPECT_EQ(app->live_sessions.load(), 0u);
  // The same viewer id is let in again.
  engage("v1", true);
  EXPECT_EQ(app->live_sessions.load(), 1u);

  // Two offered sessions held over a drop; one ends while no link runs.
  engage("v2", true);
  site->send_json({{"type", "bye-later"}, {"viewer", "v2"}});
  sync();
  site->drop();
  ASSERT_TRUE(env.err.wait_for("keep running"));
  ASSERT_TRUE(outcome());
  EXPECT_EQ(public_mode::held_count(), 2u);
  app->live_sessions = 2;  // what the link loop sets after a link
  const int released = env.banner_released.load();
  ASSERT_TRUE(wait_until([&] { return env.clock.sleepers() >= 2; }));  // the watchdog and v2's last 5 s
  advance(5s);
  ASSERT_TRUE(env.sessions->wait_ended("v2"));
  auto hello = greet();
  EXPECT_EQ(hello["held"], json::array({"v1"}));
  EXPECT_EQ(env.banner_released.load(), released + 1);
  EXPECT_EQ(app->live_sessions.load(), 1u);
  EXPECT_EQ(env.router_closes.load(), 1);
  engage("v2", false);
}

}  // namespace
}  // namespace link_test
