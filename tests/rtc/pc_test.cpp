#include <gtest/gtest.h>

#include <atomic>

#include "rtc/peer_connection.hpp"
#include "rtc/sctp.hpp"
#include "rtc/sender.hpp"
#include "base/runtime.hpp"
#include "tests/rtc/fixtures.hpp"
#include "tests/support/packet_pipe.hpp"
#include "tests/support/waits.hpp"
#include "tests/rtc/viewer.hpp"

using namespace rtc;
using namespace std::chrono_literals;

namespace {

qm::Bytes access_unit(std::size_t idr_size) {
  qm::Bytes s;
  auto put = [&](std::initializer_list<std::uint8_t> head, std::size_t n, std::uint8_t fill) {
    s.insert(s.end(), {0, 0, 0, 1});
    s.insert(s.end(), head);
    for (std::size_t i = head.size(); i < n; ++i) s.push_back(static_cast<std::uint8_t>(fill + i % 200));
  };
  put({0x67, 0x42, 0xe0, 0x1f}, 12, 10);
  put({0x68, 0xce}, 5, 20);
  put({0x65, 0x88}, idr_size, 30);
  return s;
}

class StateLog {
 public:
  explicit StateLog(qm::asio::any_io_executor ex) : ch_(ex) {}
  std::function<qm::Task<void>(PeerConnectionState)> handler() {
    return [this](PeerConnectionState s) -> qm::Task<void> {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      ch_.send(s);
      co_return;
    };
  }
  qm::Task<bool> reach(PeerConnectionState want, std::chrono::milliseconds limit) {
    auto deadline = qm::real_clock().now() + limit;
    while (true) {
      auto left = deadline - qm::real_clock().now();
      if (left <= 0s) co_return false;
      auto r = co_await qm::within(qm::real_clock(), std::chrono::duration_cast<qm::Clock::Dur>(left), ch_.recv());
      if (!r || !*r) co_return false;
      if (**r == want) co_return true;
    }
  }
  std::vector<PeerConnectionState> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  qm::Chan<PeerConnectionState> ch_;
  mutable std::mutex mu_;
  std::vector<PeerConnectionState> seen_;
};

struct Rig {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));
  std::shared_ptr<rtc_test::MemConn> host_conn, viewer_conn;
  std::shared_ptr<rtc_test::FakeIce> ice;
  std::unique_ptr<Factory> factory;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<rtc_test::TestViewer> viewer;
  std::shared_ptr<SampleTrack> picture, sound, monitor, window;
  std::shared_ptr<RtpSender> picture_tx, sound_tx, monitor_tx;
  StateLog states{rt->executor()};

  explicit Rig(ApplicationHooks app = {}, std::chrono::milliseconds dtls_handshake_timeout = 30s) {
    std::tie(host_conn, viewer_conn) = rtc_test::MemConn::pair(rt->executor());
    ice = std::make_shared<rtc_test::FakeIce>(host_conn);
    FactoryOptions o;
    o.dtls_handshake_timeout = dtls_handshake_timeout;
    auto i = ice;
    o.ice = [i](const IceConfig&, qm::asio::any_io_executor) -> qm::Result<std::shared_ptr<IceTransport>> { return i; };
    o.application = std::move(app);
    HandlerSet h;
    auto codecs = rtc_test::session_codecs(&h);
    factory = std::make_unique<Factory>(rt->executor(), TransportSettings{}, codecs, h, o);
    pc = *factory->create_peer_connection({});
    pc->on_connection_state_change(states.handler());
    viewer = std::make_shared<rtc_test::TestViewer>(rt->executor(), viewer_conn);
    picture = std::make_shared<SampleTrack>(rtc_test::h264_capability(), "video", "vell-picture");
    sound = std::make_shared<SampleTrack>(rtc_test::opus_capability(), "audio", "vell-sound");
    monitor = std::make_shared<SampleTrack>(rtc_test::h264_capability(), "video", "vell-monitor");
    window = std::make_shared<SampleTrack>(rtc_test::h264_capability(), "video", "vell-window");
  }

  // Adds the tracks, applies the viewer's offer, answers it and lets the
  // viewer start DTLS; gives the answer text.
  std::string negotiate(bool data = false) {
    sound_tx = *pc->add_track(sound);
    picture_tx = *pc->add_track(picture);
    monitor_tx = *pc->add_track(monitor);
    EXPECT_TRUE(pc->add_track(window));
    return rt->block_on([&]() -> qm::Task<std::string> {
      auto offer = SessionDescription::offer(viewer->offer(data));
      EXPECT_TRUE(offer);
      auto r = co_await pc->set_remote_description(*offer);
      EXPECT_TRUE(r) << (r ? "" : r.error().text);
      auto answer = co_await pc->create_answer();
      EXPECT_TRUE(answer);
      auto l = co_await pc->set_local_description(*answer);
      EXPECT_TRUE(l) << (l ? "" : l.error().text);
      auto text = pc->local_description()->sdp();
      auto v = viewer->start(text);
      EXPECT_TRUE(v) << (v ? "" : v.error().text);
      co_return text;
    }());
  }

  bool reach(PeerConnectionState s, std::chrono::milliseconds limit = 10s) {
    return rt->block_on(states.reach(s, limit));
  }

  // Collects RTP packets of one SSRC until a marker (video) or one packet (audio).
  std::vector<rtc_test::RtpPacket> frame(std::uint32_t ssrc, bool until_marker = true) {
    return rt->block_on([&]() -> qm::Task<std::vector<rtc_test::RtpPacket>> {
      std::vector<rtc_test::RtpPacket> out;
      while (auto p = co_await viewer->next_rtp()) {
        if (p->header.ssrc != ssrc) continue;
        out.push_back(std::move(*p));
        if (!until_marker || out.back().header.marker) break;
      }
      co_return out;
    }());
  }

  qm::Result<void> write(SampleTrack& t, qm::Bytes data, std::chrono::nanoseconds d, bool before = false) {
    Sample s;
    s.data = std::move(data);
    s.duration = d;
    s.duration_before = before;
    return rt->block_on(t.write_sample(std::move(s)));
  }

  ~Rig() {
    if (pc) (void)rt->block_on(pc->close());
    if (viewer) viewer->stop();
    (void)rt->block_on(host_conn->close());
    (void)rt->block_on(viewer_conn->close());
    rt->block_on(qm::real_clock().sleep_for(50ms));
    rt->shutdown();
  }
};

TEST(PeerConnection, SendsProtectedMediaAndAnswersTheViewersRtcp) {
  Rig r;
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  auto seen = r.states.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), PeerConnectionState::connecting);
  EXPECT_EQ(r.pc->connection_state(), PeerConnectionState::connected);
  EXPECT_FALSE(r.ice->controlling());
  EXPECT_EQ(r.ice->remote_creds().ufrag, "vUfr");
  EXPECT_EQ(r.picture_tx->mid(), "0");
  EXPECT_EQ(r.sound_tx->mid(), "1");
  EXPECT_FALSE(r.monitor_tx->mid());

  // A key frame arrives in order with the negotiated payload type; the third
  // of its packets is lost on the way.
  auto au = access_unit(5000);
  std::atomic<int> n_sent{0};
  r.host_conn->set_drop([&](std::span<const std::uint8_t>) { return ++n_sent == 3; });
  ASSERT_TRUE(r.write(*r.picture, au, 33'333'333ns));
  r.host_conn->set_drop(nullptr);
  auto f1 = r.frame(r.picture_tx->ssrc());
  ASSERT_EQ(n_sent.load(), 1 + 5);
  ASSERT_EQ(f1.size(), 5u);
  std::uint16_t first_seq = f1[0].header.sequence;
  std::uint16_t lost_seq = static_cast<std::uint16_t>(first_seq + 2);
  EXPECT_EQ(f1[2].header.sequence, static_cast<std::uint16_t>(first_seq + 3));
  for (auto& p : f1) {
    EXPECT_EQ(p.header.payload_type, 108);
    EXPECT_EQ(p.header.timestamp, f1[0].header.timestamp);
    // abs-send-time, mid and a playout delay of 0 to 100 ms, which a browser
    // otherwise raises with its jitter estimate after a still screen.
    ASSERT_EQ(p.header.extensions.size(), 3u);
    EXPECT_EQ(p.header.extensions[1].data, (std::vector<std::uint8_t>{'0'}));
    EXPECT_EQ(p.header.extensions[2].id, 5);
    EXPECT_EQ(p.header.extensions[2].data, (std::vector<std::uint8_t>{0, 0, 10}));
  }

  // The viewer asks for it again (a generic NACK) and gets it.
  qm::Bytes nack;
  write_receiver_report(nack, {0x5555, {}});
  write_nack(nack, {0x5555, r.picture_tx->ssrc(), {lost_seq}});
  r.viewer->send_rtcp(nack);
  auto again = r.frame(r.picture_tx->ssrc(), false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.sequence, lost_seq);
  EXPECT_EQ(r.picture_tx->core().stats().retransmitted, 1u);
  f1.insert(f1.begin() + 2, again[0]);
  H264Depacketizer d;
  std::optional<qm::Bytes> got;
  for (auto& p : f1) {
    auto x = d.push(p.payload, p.header.marker);
    ASSERT_TRUE(x) << x.error().text;
    if (*x) got = **x;
  }
  EXPECT_EQ(got, au);

  // Timestamps follow the durations: 1/30 s is 3000 ticks at 90 kHz.
  ASSERT_TRUE(r.write(*r.picture, access_unit(300), 33'333'333ns));
  auto f2 = r.frame(r.picture_tx->ssrc());
  ASSERT_FALSE(f2.empty());
  EXPECT_EQ(f2[0].header.timestamp - f1[0].header.timestamp, 3000u);
  // A picture's time since the one before moves its own stamp: 1.5 s after
  // the last picture, then 40 ms after that one.
  ASSERT_TRUE(r.write(*r.picture, access_unit(300), 1500ms, true));
  auto f3 = r.frame(r.picture_tx->ssrc());
  ASSERT_TRUE(r.write(*r.picture, access_unit(300), 40ms, true));
  auto f4 = r.frame(r.picture_tx->ssrc());
  ASSERT_FALSE(f3.empty());
  ASSERT_FALSE(f4.empty());
  EXPECT_EQ(f3[0].header.timestamp - f2[0].header.timestamp, 3000u + 135'000u);
  EXPECT_EQ(f4[0].header.timestamp - f3[0].header.timestamp, 3600u);

  // Opus: one packet per sample, 20 ms = 960 ticks at 48 kHz.
  ASSERT_TRUE(r.write(*r.sound, qm::Bytes{0xfc, 1, 2, 3}, 20ms));
  ASSERT_TRUE(r.write(*r.sound, qm::Bytes{0xfc, 4, 5}, 20ms));
  auto a1 = r.frame(r.sound_tx->ssrc(), false), a2 = r.frame(r.sound_tx->ssrc(), false);
  ASSERT_EQ(a1.size(), 1u);
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a1[0].header.payload_type, 111);
  EXPECT_EQ(a1[0].payload, (qm::Bytes{0xfc, 1, 2, 3}));
  EXPECT_EQ(a2[0].header.timestamp - a1[0].header.timestamp, 960u);

  // A track without an m-line takes samples and sends nothing.
  ASSERT_TRUE(r.write(*r.monitor, au, 33ms));

  // REMB and PLI reach the picture sender's tap (the NACK batch came first).
  qm::Bytes fb;
  write_receiver_report(fb, {0x5555, {}});
  write_remb(fb, {0x5555, 2'500'000, {r.picture_tx->ssrc()}});
  write_pli(fb, {0x5555, r.picture_tx->ssrc()});
  r.viewer->send_rtcp(fb);
  auto batches = r.rt->block_on([&]() -> qm::Task<std::vector<std::vector<RtcpPacket>>> {
    std::vector<std::vector<RtcpPacket>> out;
    for (int i = 0; i < 2; ++i) {
      auto b = co_await qm::within(qm::real_clock(), 5s, r.picture_tx->read_rtcp(1500));
      if (!b || !*b) break;
      out.push_back(**b);
    }
    co_return out;
  }());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Nack>(batches[0].at(1)));
  auto& remb = std::get<ReceiverEstimatedMaxBitrate>(batches[1].at(1));
  EXPECT_NEAR(remb.bitrate, 2'500'000, 100);
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>(batches[1].at(2)));

  // Sender reports with a CNAME come about once a second.
  auto sr = r.rt->block_on([&]() -> qm::Task<std::optional<SenderReport>> {
    for (int i = 0; i < 10; ++i) {
      auto b = co_await r.viewer->next_rtcp(3s);
      if (!b) break;
      auto* s = std::get_if<SenderReport>(&b->at(0));
      if (s && s->ssrc == r.picture_tx->ssrc()) {
        EXPECT_FALSE(std::get<SourceDescription>(b->at(1)).chunks.at(0).cname.empty());
        co_return *s;
      }
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->packet_count, 6 + f2.size() + f3.size() + f4.size());

  // After close: reads fail, writes fail, no handler hears of it.
  auto before = r.states.seen().size();
  ASSERT_TRUE(r.rt->block_on(r.pc->close()));
  EXPECT_EQ(r.pc->connection_state(), PeerConnectionState::closed);
  EXPECT_FALSE(r.rt->block_on(r.picture_tx->read_rtcp()));
  EXPECT_FALSE(r.write(*r.picture, au, 33ms));
  EXPECT_TRUE(r.ice->closed());
  r.rt->block_on(qm::real_clock().sleep_for(100ms));
  EXPECT_EQ(r.states.seen().size(), before);
}

TEST(PeerConnection, ViewerCertificateNotMatchingItsOfferFailsTheConnection) {
  // Anyone on the path can send a certificate, so one that does not match the
  // offer is dropped and the handshake fails at its deadline.
  Rig r({}, 3s);
  r.viewer->offer_fingerprint_of(*Certificate::generate());
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::failed));
  EXPECT_TRUE(r.rt->block_on(r.pc->dtls_transport().remote_certificate()).empty());
  EXPECT_TRUE(r.write(*r.picture, access_unit(100), 33ms));  // accepted, nothing goes out
  EXPECT_EQ(r.viewer->rtp_waiting(), 0u);
}

TEST(PeerConnection, CandidatesDescriptionsAndStateChanges) {
  Rig r;
  qm::Chan<CandidatePairRecord> pairs(r.rt->executor());
  r.pc->ice_transport().on_selected_candidate_pair_change([&](CandidatePairRecord p) -> qm::Task<void> {
    pairs.send(p);
    co_return;
  });
  qm::Chan<std::optional<CandidateRecord>> cands(r.rt->executor());
  r.pc->on_ice_candidate([&](std::optional<CandidateRecord> c) -> qm::Task<void> {
    cands.send(c);
    co_return;
  });
  EXPECT_FALSE(r.rt->block_on(r.pc->add_ice_candidate({"candidate:2 1 udp 1 198.18.0.3 5001 typ host"})));
  EXPECT_FALSE(r.pc->local_description());
  EXPECT_EQ(r.pc->connection_state(), PeerConnectionState::new_);
  auto answer = r.negotiate();
  EXPECT_NE(answer.find("a=candidate:1 1 udp 2130706431 198.18.0.1 18741 typ host\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=end-of-candidates"), std::string::npos);
  auto c1 = r.rt->block_on(cands.recv());
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->address, "198.18.0.1");
  auto c2 = r.rt->block_on(cands.recv());
  ASSERT_TRUE(c2);
  EXPECT_FALSE(*c2);  // end of gathering

  EXPECT_TRUE(r.rt->block_on(r.pc->add_ice_candidate({"candidate:2 1 udp 1 198.18.0.3 5001 typ host", "0", 0, "vUfr"})));
  EXPECT_TRUE(r.rt->block_on(r.pc->add_ice_candidate({""})));
  EXPECT_FALSE(r.rt->block_on(r.pc->add_ice_candidate({"candidate:nonsense"})));
  EXPECT_FALSE(r.rt->block_on(r.pc->add_ice_candidate({"candidate:3 1 udp 1 198.18.0.4 5 typ host", {}, {}, "other"})));
  auto lines = r.ice->remote_lines();
  ASSERT_EQ(lines.size(), 2u);  // one from the offer, one added
  EXPECT_EQ(lines[1], "2 1 udp 1 198.18.0.3 5001 typ host");
  auto again = SessionDescription::offer(r.viewer->offer());
  EXPECT_FALSE(r.rt->block_on(r.pc->set_remote_description(*again)));

  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  r.ice->fire_state(ice::ConnectionState::Disconnected);
  ASSERT_TRUE(r.reach(PeerConnectionState::disconnected));
  r.ice->fire_state(ice::ConnectionState::Connected);
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  r.ice->fire_state(ice::ConnectionState::Failed);
  ASSERT_TRUE(r.reach(PeerConnectionState::failed));
  // The agent's pair reached the session's slot through the layer.
  auto pair = r.rt->block_on(qm::within(qm::real_clock(), 5s, pairs.recv()));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->local.address, "198.18.0.1");
  EXPECT_EQ((*pair)->local.port, 18741);
  EXPECT_EQ((*pair)->remote.address, "198.18.0.2");
  EXPECT_EQ((*pair)->remote.port, 5000);
  auto fps = r.pc->dtls_transport().certificates().at(0)->fingerprints();
  EXPECT_EQ(fps.at(0).algorithm, "sha-256");
  EXPECT_EQ(r.rt->block_on(r.pc->dtls_transport().remote_certificate()), r.viewer->certificate()->der());
}

// Callers write braced arguments straight into co_await expressions; GCC 12
// frees the members of such a temporary twice when its type is an aggregate.
TEST(PeerConnection, BracedArgumentsInsideCoAwaitAreSafe) {
  Rig r;
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  qm::Bytes bytes{0xfc, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  auto track = r.sound;
  auto pc = r.pc;
  auto [wrote, added, empty] = r.rt->block_on([&]() -> qm::Task<std::tuple<bool, bool, bool>> {
    auto w = co_await track->write_sample({bytes, 20ms});
    auto a = co_await pc->add_ice_candidate(
        {"candidate:7 1 udp 1 198.18.0.7 5007 typ host generation 0 ufrag vUfr network-id 1", "0", 0, "vUfr"});
    auto e = co_await pc->add_ice_candidate({});
    co_return std::tuple{w.has_value(), a.has_value(), e.has_value()};
  }());
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(added);
  EXPECT_TRUE(empty);
  auto got = r.frame(r.sound_tx->ssrc(), false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, bytes);
  auto lines = r.ice->remote_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "7 1 udp 1 198.18.0.7 5007 typ host generation 0 ufrag vUfr network-id 1");
}

// The session gives a closing connection 3 s; a data-channel part and an
// agent that both hang must not make the layer overrun it.
TEST(PeerConnection, CloseFitsTheSessionsWatchWhenEveryStepHangs) {
  struct App final : ApplicationSession {
    qm::Task<void> close() override { co_await qm::real_clock().sleep_for(10s); }
  };
  ApplicationHooks hooks;
  hooks.answer = [](const sdp::Media&) -> qm::Result<ApplicationAnswer> { return ApplicationAnswer{5000, 262144}; };
  hooks.start = [](ApplicationStart) -> qm::Result<std::shared_ptr<ApplicationSession>> {
    return std::make_shared<App>();
  };
  Rig r(hooks);
  r.ice->set_close_delay(10s);
  r.negotiate(true);
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  r.rt->block_on(qm::real_clock().sleep_for(200ms));  // the data-channel part has started
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.rt->block_on(r.pc->close()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  r.pc.reset();
}

TEST(PeerConnection, RemoteCandidatesAreCapped) {
  Rig r;
  r.negotiate();
  auto from_offer = r.ice->remote_lines().size();
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kMaxRemoteCandidates + 20; ++i) {
    IceCandidateInit c("candidate:9 1 udp 1 198.18.1." + std::to_string(i % 250) + " " + std::to_string(6000 + i) +
                       " typ host");
    if (!r.rt->block_on(r.pc->add_ice_candidate(std::move(c)))) ++refused;
  }
  EXPECT_EQ(r.ice->remote_lines().size(), kMaxRemoteCandidates);
  EXPECT_EQ(refused, from_offer + 20);
}

TEST(PeerConnection, ViewerClosingDtlsClosesTheConnection) {
  Rig r;
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  r.viewer->dtls()->close();
  ASSERT_TRUE(r.reach(PeerConnectionState::closed));
}

// Anyone can forge the viewer's address, so only a packet the keys vouch
// for tells the agent the viewer is still there.
TEST(PeerConnection, OnlyPacketsTheKeysVouchForCountAsHeard) {
  Rig r;
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  const int at_start = r.ice->confirmed();
  EXPECT_GE(at_start, 1);  // the flight that finished the handshake
  qm::Bytes dtls43 = {0x17, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0x01, 0x07, 0, 30};
  dtls43.resize(43, 0x5a);
  qm::Bytes srtcp = {0x80, 0xc9, 0x00, 0x01, 0x00, 0x00, 0x55, 0x55};
  srtcp.resize(40, 0x33);
  qm::Bytes rtp = {0x80, 0x6c, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 9};
  rtp.resize(60, 0x44);
  for (auto* d : {&dtls43, &srtcp, &rtp}) ASSERT_TRUE(r.rt->block_on(r.viewer_conn->send(*d)));
  // Genuine SRTCP after them: once it is counted, they were all read.
  qm::Bytes rr;
  write_receiver_report(rr, {0x5555, {}});
  r.viewer->send_rtcp(rr);
  EXPECT_TRUE(test_support::wait_until([&] { return r.ice->confirmed() == at_start + 1; }, 5s));
  // So is data under the DTLS keys.
  ASSERT_TRUE(r.viewer->dtls()->send(qm::Bytes{1, 2, 3}));
  EXPECT_TRUE(test_support::wait_until([&] { return r.ice->confirmed() == at_start + 2; }, 5s));
  r.rt->block_on(qm::real_clock().sleep_for(100ms));
  EXPECT_EQ(r.ice->confirmed(), at_start + 2);
}

TEST(PeerConnection, DroppingAnUnclosedConnectionReleasesEverything) {
  Rig r;
  r.negotiate();
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  std::weak_ptr<detail::PcCore> core = r.pc->core();
  r.pc.reset();
  r.picture_tx.reset();
  r.sound_tx.reset();
  r.monitor_tx.reset();
  auto gone = r.rt->block_on([&]() -> qm::Task<bool> {
    for (int i = 0; i < 300 && !core.expired(); ++i) co_await qm::real_clock().sleep_for(10ms);
    co_return core.expired();
  }());
  EXPECT_TRUE(gone);
  EXPECT_TRUE(r.ice->closed());
  // The track outlives its connection and just drops samples.
  EXPECT_TRUE(r.write(*r.picture, access_unit(100), 33ms));
}

TEST(PeerConnection, DataChannelPartGetsTheDtlsPipeOnceConnected) {
  struct App : ApplicationSession {
    qm::Task<void> close() override {
      closed = true;
      co_return;
    }
    std::atomic<bool> closed{false};
  };
  auto app = std::make_shared<App>();
  std::promise<ApplicationStart> started;
  ApplicationHooks hooks;
  hooks.answer = [](const sdp::Media& m) -> qm::Result<ApplicationAnswer> {
    if (m.sctp_port != 5000) return qm::fail("wrong port");
    return ApplicationAnswer{5000, 262144};
  };
  hooks.start = [&](ApplicationStart s) -> qm::Result<std::shared_ptr<ApplicationSession>> {
    started.set_value(std::move(s));
    return app;
  };
  Rig r(hooks);
  std::atomic<int> announced{0};
  r.pc->on_data_channel([&](std::shared_ptr<DataChannel>) -> qm::Task<void> {
    announced++;
    co_return;
  });
  auto answer = r.negotiate(true);
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE 0 1 2"), std::string::npos);
  auto fut = started.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto s = fut.get();
  EXPECT_EQ(s.dtls_role, DtlsRole::client);
  EXPECT_EQ(s.remote.mid, "2");
  qm::Chan<qm::Bytes> at_viewer(r.rt->executor());
  r.viewer->dtls()->set_receiver([&](std::span<const std::uint8_t> d) { at_viewer.send(qm::Bytes(d.begin(), d.end())); });
  ASSERT_TRUE(s.transport->send(qm::Bytes{0x13, 0x88}));
  auto got = r.rt->block_on(qm::within(qm::real_clock(), 5s, at_viewer.recv()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (qm::Bytes{0x13, 0x88}));
  s.announce(nullptr);
  r.rt->block_on(qm::real_clock().sleep_for(100ms));
  EXPECT_EQ(announced.load(), 1);
  ASSERT_TRUE(r.rt->block_on(r.pc->close()));
  EXPECT_TRUE(app->closed);
  r.viewer->dtls()->set_receiver(nullptr);
}

TEST(PeerConnection, ViewerOpensADataChannelOverTheLayersSctp) {
  Rig r;  // no hooks given: the layer's own SCTP part answers m=application
  qm::Chan<std::shared_ptr<DataChannel>> opened(r.rt->executor());
  r.pc->on_data_channel([&](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
    ch->on_message([ch](qm::Bytes data, bool text) -> qm::Task<void> {
      (void)co_await ch->send_text("echo:" + std::string(data.begin(), data.end()));
    });
    opened.send(ch);
    co_return;
  });
  auto answer = r.negotiate(true);
  EXPECT_NE(answer.find("a=sctp-port:5000"), std::string::npos);
  ASSERT_TRUE(r.reach(PeerConnectionState::connected));
  // The viewer's side: SCTP over its own DTLS end, as the DTLS server.
  SctpSettings st;
  st.dtls_client = false;
  auto assoc = SctpAssociation::start(r.rt->executor(), r.viewer->dtls(), st);
  ASSERT_TRUE(assoc) << assoc.error().text;
  auto reply = r.rt->block_on([&]() -> qm::Task<qm::Result<std::string>> {
    // A named argument: GCC 12 destroys a braced temporary passed to a coroutine twice.
    DataChannelInit init;
    init.label = "vell-input";
    auto ch = co_await (*assoc)->open_channel(init);
    if (!ch) co_return std::unexpected(ch.error());
    qm::Chan<std::string> got(r.rt->executor());
    (*ch)->on_message([got](qm::Bytes d, bool) -> qm::Task<void> {
      got.send(std::string(d.begin(), d.end()));
      co_return;
    });
    if (auto s = co_await (*ch)->send_text("ping"); !s) co_return std::unexpected(s.error());
    auto m = co_await qm::within(qm::real_clock(), 5s, got.recv());
    if (!m || !*m) co_return qm::fail("no reply");
    co_return **m;
  }());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, "echo:ping");
  auto host_side = r.rt->block_on(qm::within(qm::real_clock(), 1s, opened.recv()));
  ASSERT_TRUE(host_side && *host_side);
  EXPECT_EQ((**host_side)->label(), "vell-input");
  (*assoc)->close();
}

}  // namespace
