// The session against a scripted peer on a hand-driven clock: the offer
// wait, the answer, the relay hold's timeline, the disconnect limit, the
// teardown's limits and the shared screen stream.
#include <gtest/gtest.h>

#include "rtc/srtp.hpp"
#include "src/session/candidates.hpp"
#include "src/session/session.hpp"
#include "tests/session/fake_peer.hpp"

using namespace session_test;
using S = rtc::PeerConnectionState;

namespace {

const std::string RELAY_VIEWER = "candidate:9 1 udp 5 198.51.100.9 3478 typ relay raddr 10.0.0.2 rport 9";

void with_relay(peer::ViewerSessionArgs& a) {
  a.relay_allowed = true;
  a.relay_servers = {{{"turn:turn.example.net:3478"}, "user", "secret"}};
}

TEST(OfferWait, AnOfferWithin20SecondsIsAnsweredALaterOneFindsTheSessionEnded) {
  Rig rig;
  auto v = rig.start();
  rig.settle();
  v->send("{not json");
  v->send(candidate_msg("candidate:1 1 udp 5 198.18.0.2 4000 typ host"));
  rig.settle();
  rig.clock.advance(19900ms);
  rig.settle();
  v->send(offer_text());
  auto answer = v->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(rig.err.count("the offer arrived 19900 ms after the session opened."), 1u);
  EXPECT_EQ(rig.peer()->added_texts(), std::vector<std::string>{"candidate:1 1 udp 5 198.18.0.2 4000 typ host"});
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));

  auto late = rig.start();
  rig.settle();
  rig.clock.advance(20s);
  EXPECT_TRUE(rig.finished(*late));
  EXPECT_EQ(rig.err.count("Quillmere session: no offer arrived within 20 s. Ending the session."), 1u);
  EXPECT_FALSE(late->out.try_recv());
}

TEST(OfferWait, The64FirstEarlyCandidatesAreAppliedInOrder) {
  Rig rig;
  auto v = rig.start();
  rig.settle();
  for (int i = 0; i < 70; ++i) v->send(candidate_msg("candidate:" + std::to_string(i) + " 1 udp 5 198.18.0.2 4000 typ host"));
  v->send(offer_text("v=0\r\na=candidate:1 1 udp 5 203.0.113.1 9 typ srflx\r\n"));
  ASSERT_TRUE(v->next());
  ASSERT_TRUE(wait_until([&] { return rig.peer()->added_texts().size() == 64; }));
  auto added = rig.peer()->added_texts();
  EXPECT_EQ(added.front(), "candidate:0 1 udp 5 198.18.0.2 4000 typ host");
  EXPECT_EQ(added.back(), "candidate:63 1 udp 5 198.18.0.2 4000 typ host");
  // The 6 late ones are not counted; the offer's line is.
  rig.fire_state(*rig.peer(), S::connected);
  ASSERT_TRUE(wait_until([&] { return rig.err.count("Quillmere session: connected;") == 1; }));
  EXPECT_EQ(rig.err.count("the viewer offered host 64, public 1, relay 0 address(es); relay not needed."), 1u);
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));
}

TEST(OfferWait, ASessionLetGoBeforeTheOfferEndsSilently) {
  Rig rig;
  auto v = rig.start();
  rig.settle();
  v->send(R"({"type":"webrtc_offer"})");
  v->send(R"({"type":"webrtc_offer","offer":null})");
  v->send(R"({"type":"WEBRTC_OFFER","offer":{"sdp":"v=0"}})");
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));
  EXPECT_EQ(rig.err.count("Quillmere session"), 0u);
  EXPECT_FALSE(rig.peer()->remote);
  EXPECT_EQ(rig.peer()->closes, 1);
}

TEST(Answer, IsTheStrippedLocalDescriptionAfterTheFourTracks) {
  Rig rig;
  rig.script = [](FakePeer& p) {
    p.answer = "v=0\r\na=candidate:1 1 udp 5 198.18.0.1 5000 typ host\r\na=candidate:2 1 udp 5 198.51.100.1 9 typ relay "
               "raddr 198.18.0.1 rport 5000\r\na=rtcp-fb:109 goog-remb\r\n";
    p.refuse_tracks = {"vell-monitor"};
  };
  auto v = rig.start();
  rig.settle();
  v->send(offer_text());
  auto answer = v->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, peer::answer_text("v=0\r\na=candidate:1 1 udp 5 198.18.0.1 5000 typ host\r\na=rtcp-fb:109 goog-remb\r\n"));
  EXPECT_EQ(rig.peer()->tracks, (std::vector<std::string>{"vell-sound", "vell-picture", "vell-window"}));
  EXPECT_EQ(rig.err.count("Vell monitor track: no room for vell-monitor"), 1u);
  EXPECT_EQ(rig.err.count("Quillmere: goog-remb is in the offer and the answer"), 1u);
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));
}

TEST(Answer, FailuresEndTheSessionWithTheirError) {
  struct Case {
    std::function<void(FakePeer&)> script;
    const char* line;
  } cases[] = {
      {[](FakePeer& p) { p.refuse_tracks = {"vell-picture"}; }, "Quillmere session: no room for vell-picture"},
      {[](FakePeer& p) { p.refuse_remote = true; }, "Quillmere session: the offer does not parse"},
      {[](FakePeer& p) { p.no_local = true; }, "Quillmere session: missing local description"},
  };
  for (auto& c : cases) {
    Rig rig;
    rig.script = c.script;
    auto v = rig.start();
    rig.settle();
    v->send(offer_text());
    EXPECT_TRUE(rig.finished(*v)) << c.line;
    EXPECT_EQ(rig.err.count(c.line), 1u) << c.line;
    EXPECT_FALSE(v->out.try_recv());
    EXPECT_EQ(peer::subscriber_count(), 0u);
  }
  // The website link is gone when the answer is ready.
  Rig rig;
  auto v = rig.start();
  rig.settle();
  v->out.close();
  v->send(offer_text());
  EXPECT_TRUE(rig.finished(*v));
  EXPECT_EQ(rig.err.count("Quillmere session: phone disconnected"), 1u);
}

// The agent may gather while the answer is still on its way; the viewer
// cannot apply a candidate before the answer, so each one follows it, in
// the order gathered, whichever road it takes out. The host sends no
// end-of-candidates text.
TEST(Answer, CandidatesGatheredBeforeItWentOutFollowItInOrder) {
  struct Row {
    const char* name;
    bool relay;
    bool viewer_relay_only;  // the relay hold is released right after the answer
    std::vector<std::string> at_answer;
    std::vector<std::string> after_hold;  // once the 3 s hold has run out
  };
  const std::vector<Row> rows = {
      {"no relay", false, false, {"answer", "host", "srflx"}, {}},
      {"relay held", true, false, {"answer", "host", "srflx"}, {"relay"}},
      {"relay released at once", true, true, {"answer", "host", "srflx", "relay"}, {}},
  };
  auto kind = [](const std::string& t) -> std::string {
    if (t.find("\"webrtc_answer\"") != std::string::npos) return "answer";
    for (const char* k : {"host", "srflx", "relay"})
      if (t.find(std::string("typ ") + k) != std::string::npos) return k;
    return t;
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    peer::link_kind() = 0;
    rig.script = [](FakePeer& p) {
      p.gathered_on_answer = {host_record("198.18.0.1", 5000), srflx_record("203.0.113.1", 5000),
                              relay_record("198.51.100.1", 49000), std::nullopt};
    };
    auto v = rig.start(row.relay ? with_relay : std::function<void(peer::ViewerSessionArgs&)>());
    rig.settle();
    if (row.viewer_relay_only) v->send(candidate_msg(RELAY_VIEWER));
    v->send(offer_text());
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < row.at_answer.size(); ++i) {
      auto t = v->next();
      ASSERT_TRUE(t) << "text " << i;
      sent.push_back(kind(*t));
    }
    EXPECT_EQ(sent, row.at_answer);
    rig.settle();
    rig.clock.advance(3s);
    sent.clear();
    for (std::size_t i = 0; i < row.after_hold.size(); ++i) {
      auto t = v->next();
      ASSERT_TRUE(t) << "held text " << i;
      sent.push_back(kind(*t));
    }
    EXPECT_EQ(sent, row.after_hold);
    rig.settle();
    EXPECT_FALSE(v->out.try_recv());
    v->let_go();
    EXPECT_TRUE(rig.finished(*v));
  }
}

TEST(IceServers, TheRelayServersJoinOnlyWhenAllowedAndFallBackOnce) {
  Rig rig;
  auto v = rig.start([](peer::ViewerSessionArgs& a) {
    a.relay_allowed = true;
    a.relay_servers = {{{"turn:a.example.net:3478"}, "u", "p"}, {{}, "", ""}};
  });
  rig.settle();
  ASSERT_EQ(rig.plans.size(), 1u);
  ASSERT_EQ(rig.plans[0].size(), 3u);
  EXPECT_EQ(rig.plans[0][0].urls, std::vector<std::string>{"stun:stun.example.net:19302"});
  EXPECT_EQ(rig.plans[0][2].credential_type, rtc::IceCredentialType::password);
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));

  rig.plans.clear();
  auto off = rig.start([](peer::ViewerSessionArgs& a) { a.relay_servers = {{{"turn:a.example.net"}, "u", "p"}}; });
  rig.settle();
  EXPECT_EQ(rig.plans.at(0).size(), 1u);
  off->let_go();
  EXPECT_TRUE(rig.finished(*off));

  rig.plans.clear();
  rig.refuse_relay = true;
  auto refused = rig.start(with_relay);
  rig.settle();
  ASSERT_EQ(rig.plans.size(), 2u);
  EXPECT_EQ(rig.plans[1].size(), 1u);
  EXPECT_EQ(rig.err.count("Quillmere could not use the relay and will stay on a direct connection."), 1u);
  refused->let_go();
  EXPECT_TRUE(rig.finished(*refused));
}

// Up to the answer with a held relay candidate of the host.
struct Answered {
  Rig& rig;
  std::unique_ptr<Rig::Viewer> v;
  std::vector<std::string> sent;
  explicit Answered(Rig& r, std::function<void(peer::ViewerSessionArgs&)> tweak = with_relay) : rig(r) {
    peer::link_kind() = 0;
    v = rig.start(std::move(tweak));
    rig.settle();
    v->send(offer_text());
    EXPECT_TRUE(v->next());
    rig.settle();
    rig.fire_candidate(*rig.peer(), host_record("198.18.0.1", 5000));
    rig.fire_candidate(*rig.peer(), relay_record("198.51.100.1", 49000));
    take();
  }
  // Every candidate text sent so far.
  void take() {
    while (auto t = v->out.try_recv()) sent.push_back(*t);
  }
  std::size_t relay_sent() {
    take();
    std::size_t n = 0;
    for (auto& t : sent) n += t.find("typ relay") != std::string::npos;
    return n;
  }
};

TEST(RelayHold, UpWithinThreeSecondsDiscardsTheRelayCandidates) {
  Rig rig;
  Answered a(rig);
  ASSERT_EQ(a.sent.size(), 1u);  // the host candidate at once, the relay one held
  EXPECT_NE(a.sent[0].find("198.18.0.1 5000 typ host"), std::string::npos);
  rig.clock.advance(2s);
  rig.fire_state(*rig.peer(), S::connected);
  ASSERT_TRUE(wait_until([&] { return rig.err.count("Quillmere session: connected;") == 1; }));
  rig.settle();
  rig.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return peer::link_kind() == 1; }));
  EXPECT_EQ(a.relay_sent(), 0u);
  EXPECT_EQ(rig.err.count("Sending the relay addresses now."), 0u);
  // A second offer still releases (it asks only whether a release happened).
  a.v->send(offer_text());
  ASSERT_TRUE(wait_until([&] { return a.relay_sent() == 0 && peer::link_kind() == 2; }));
  EXPECT_EQ(rig.err.count("Quillmere: a second offer was not applied, so the relay allocation stays up."), 1u);
  a.v->let_go();
  EXPECT_TRUE(rig.finished(*a.v));
}

TEST(RelayHold, StillConnectingAtThreeSecondsReleasesBothSides) {
  Rig rig;
  Answered a(rig);
  a.v->send(candidate_msg("candidate:3 1 udp 5 203.0.113.5 9 typ srflx"));
  a.v->send(candidate_msg(RELAY_VIEWER));  // held: the viewer has shown a public address
  rig.settle();
  EXPECT_EQ(rig.peer()->added_texts(), std::vector<std::string>{"candidate:3 1 udp 5 203.0.113.5 9 typ srflx"});
  rig.clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return a.relay_sent() == 1; }));
  EXPECT_EQ(rig.err.count("Quillmere direct connection is not up. Sending the relay addresses now."), 1u);
  EXPECT_EQ(rig.err.count("Quillmere: sent a relay candidate"), 1u);
  EXPECT_EQ(peer::link_kind(), 2);
  ASSERT_TRUE(wait_until([&] { return rig.peer()->added_texts().size() == 2; }));
  EXPECT_EQ(rig.peer()->added_texts()[1], RELAY_VIEWER);
  // After the release a new relay candidate goes out at once.
  rig.fire_candidate(*rig.peer(), relay_record("198.51.100.1", 49001));
  EXPECT_EQ(a.relay_sent(), 2u);
  a.v->let_go();
  EXPECT_TRUE(rig.finished(*a.v));
}

TEST(RelayHold, AViewerWithoutADirectPathGetsTheRelayAddressesAtOnce) {
  Rig rig;
  peer::link_kind() = 0;
  auto v = rig.start(with_relay);
  rig.settle();
  v->send(candidate_msg(RELAY_VIEWER));
  v->send(offer_text());
  ASSERT_TRUE(v->next());
  ASSERT_TRUE(wait_until([&] { return peer::link_kind() == 2; }));
  EXPECT_EQ(rig.err.count("the viewer has no direct (UDP) path"), 1u);
  ASSERT_TRUE(wait_until([&] { return rig.peer()->added_texts().size() == 1; }));
  v->send(candidate_msg("candidate:10 1 udp 5 198.51.100.10 3478 typ relay"));
  ASSERT_TRUE(wait_until([&] { return rig.peer()->added_texts().size() == 2; }));
  EXPECT_EQ(rig.err.count("the viewer has no direct (UDP) path"), 1u);
  v->let_go();
  EXPECT_TRUE(rig.finished(*v));
}

TEST(RelayHold, AConnectionThatFailsBeforeItCameUpReleasesThenEnds) {
  Rig rig;
  Answered a(rig);
  rig.fire_state(*rig.peer(), S::connecting);
  rig.fire_state(*rig.peer(), S::failed);
  EXPECT_TRUE(rig.finished(*a.v));
  EXPECT_EQ(rig.err.count("Quillmere direct connection dropped. Sending the relay addresses now."), 1u);
  EXPECT_EQ(a.relay_sent(), 1u);
  EXPECT_EQ(rig.err.count("Quillmere session: the viewer's connection failed. Ending the session."), 1u);
}

TEST(RelayHold, WithoutRelayAFailureBeforeTheConnectionEndsAtOnce) {
  Rig rig;
  Answered a(rig, nullptr);
  rig.fire_state(*rig.peer(), S::failed);
  EXPECT_TRUE(rig.finished(*a.v));
  EXPECT_EQ(rig.err.count("Sending the relay addresses now."), 0u);
  EXPECT_EQ(a.relay_sent(), 0u);
  EXPECT_EQ(rig.err.count("the viewer's connection failed"), 1u);
}

TEST(EventLoop, FiveSecondsDisconnectedEndTheSession) {
  Rig rig;
  Answered a(rig, nullptr);
  rig.fire_state(*rig.peer(), S::disconnected);  // before video: not timed
  rig.settle();
  rig.clock.advance(6s);
  rig.fire_state(*rig.peer(), S::connected);
  ASSERT_TRUE(wait_until([&] { return rig.err.count("Quillmere session: connected;") == 1; }));
  rig.settle();
  rig.fire_state(*rig.peer(), S::disconnected);
  rig.settle();
  rig.clock.advance(4900ms);
  rig.fire_state(*rig.peer(), S::connected);
  rig.settle();
  rig.clock.advance(1s);
  EXPECT_FALSE(rig.finished(*a.v, 100ms));
  rig.fire_state(*rig.peer(), S::disconnected);
  rig.settle();
  rig.clock.advance(4900ms);
  EXPECT_FALSE(rig.finished(*a.v, 100ms));
  rig.clock.advance(100ms);
  EXPECT_TRUE(rig.finished(*a.v));
  EXPECT_EQ(rig.err.count("Quillmere session: the viewer's connection stayed disconnected for 5 s. Ending the session."), 1u);
  EXPECT_EQ(rig.err.count("Quillmere session: connected;"), 1u);
}

TEST(EventLoop, TheConnectedReportShowsTheCodeAndThePath) {
  Rig rig;
  rig.script = [](FakePeer& p) {
    p.fingerprints = {{"sha-1", "00"}, {"sha-256", std::string(64, 'A')}};
    p.der = {1, 2, 3, 4};
    rtc::CandidatePairRecord pair;
    pair.local = host_record("198.18.0.1", 5000);
    pair.remote = host_record("198.18.0.2", 6000);
    pair.remote.type = "srflx";
    p.pair = pair;
  };
  Answered a(rig, nullptr);
  rig.fire_state(*rig.peer(), S::connected);
  auto code = conninfo::code_of({{"sha-256", std::string(64, 'A')}}, std::vector<unsigned char>{1, 2, 3, 4});
  ASSERT_TRUE(code);
  ASSERT_TRUE(wait_until([&] {
    return rig.err.count("Quillmere session: Direct connection, encrypted (DTLS-SRTP); session code " + *code + ".") == 1;
  }));
  auto banner = peer::banner_viewers();
  ASSERT_EQ(banner.size(), 1u);
  EXPECT_EQ(banner[0].code, code);
  EXPECT_EQ(banner[0].kind, 1);
  a.v->let_go();
  EXPECT_TRUE(rig.finished(*a.v));
  EXPECT_TRUE(peer::banner_viewers().empty());
}

TEST(Teardown, APeerThatNeverClosesIsLeftAfterThreeSeconds) {
  Rig rig;
  rig.script = [](FakePeer& p) { p.close_hangs = true; };
  auto v = rig.start();
  rig.settle();
  v->let_go();
  ASSERT_TRUE(wait_until([&] { return rig.peer()->closes == 1; }));
  rig.settle();
  EXPECT_FALSE(rig.finished(*v, 50ms));
  rig.clock.advance(3s);
  EXPECT_TRUE(rig.finished(*v));
  auto all = rig.err.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "Quillmere session: the peer did not close in time.");
  EXPECT_TRUE(all.back().starts_with("Quillmere process after a viewer session: handles ")) << all.back();
}

TEST(Teardown, ASessionStillRunningFiveSecondsAfterItsReleaseIsCancelled) {
  Rig rig;
  auto stuck = peer::SessionTask::spawn(rig.rt->executor(), [](qm::Clock& c) -> qm::Task<void> {
    co_await c.sleep_for(24h);
  }(rig.clock));
  auto watch = asio::co_spawn(rig.rt->executor(),
                              public_mode::teardown_task(rig.clock, 5s, stuck, [&](std::string_view l) { rig.err.add(l); }),
                              asio::use_future);
  rig.settle(2);
  rig.clock.advance(4900ms);
  EXPECT_FALSE(wait_until([&] { return stuck.finished(); }, 50ms));
  rig.clock.advance(100ms);
  watch.get();
  EXPECT_TRUE(wait_until([&] { return stuck.finished(); }));
  EXPECT_EQ(rig.err.count("Quillmere session: teardown took too long, stopping it."), 1u);
}

TEST(Teardown, ACancelledSessionLeavesNoBannerEntryAndNoSubscriber) {
  Rig rig;
  Answered a(rig, nullptr);
  rig.fire_state(*rig.peer(), S::connected);
  ASSERT_TRUE(wait_until([&] { return peer::banner_viewers().size() == 1; }));
  EXPECT_EQ(peer::subscriber_count(), 1u);
  a.v->task.cancel();
  EXPECT_TRUE(rig.finished(*a.v));
  EXPECT_TRUE(peer::banner_viewers().empty());
  EXPECT_TRUE(wait_until([] { return peer::subscriber_count() == 0 && !peer::shared_stream_view().thread; }));
  EXPECT_TRUE(wait_until([&] { return rig.peer()->closes == 1; }));
}

TEST(SharedStream, TwoViewersShareOneProducerTheLastOneStopsIt) {
  Rig rig;
  int before = capture_starts;
  auto first_id = peer::shared_stream_view().next_id;
  auto a = rig.start();
  auto b = rig.start();
  ASSERT_TRUE(wait_until([] { return peer::subscriber_count() == 2; }));
  auto view = peer::shared_stream_view();
  EXPECT_EQ(view.count, 2u);
  EXPECT_EQ(view.next_id, first_id + 2);
  EXPECT_TRUE(view.thread);
  EXPECT_TRUE(wait_until([&] { return capture_starts - before == 1; }));
  a->let_go();
  EXPECT_TRUE(rig.finished(*a));
  view = peer::shared_stream_view();
  EXPECT_EQ(view.count, 1u);
  EXPECT_TRUE(view.thread);
  b->let_go();
  EXPECT_TRUE(rig.finished(*b));
  view = peer::shared_stream_view();
  EXPECT_EQ(view.count, 0u);
  EXPECT_FALSE(view.thread);
  EXPECT_FALSE(view.stop);  // a fresh flag for the next thread
  auto c = rig.start();
  ASSERT_TRUE(wait_until([] { return peer::subscriber_count() == 1; }));
  EXPECT_TRUE(wait_until([&] { return capture_starts - before == 2; }));
  EXPECT_EQ(capture_starts - before, 2);
  c->let_go();
  EXPECT_TRUE(rig.finished(*c));
}

// The media library's one-time start belongs to start-up, which makes the
// session starter, not to the first viewer's connection set-up.
TEST(StartUp, MakingTheSessionStarterStartsSrtp) {
  auto starter = peer::session_starter();
  ASSERT_TRUE(starter);
  EXPECT_TRUE(rtc::srtp_started());
}

}  // namespace
