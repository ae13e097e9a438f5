// The picture track's pacing, the key-frame gates, stale frames, the writer
// step over the three mailboxes, the latency line, and the RTCP feedback of
// each video sender, on a hand-driven clock.
#include <gtest/gtest.h>

#include <cfloat>

#include "base/runtime.hpp"
#include "src/session/env.hpp"
#include "src/session/feedback.hpp"
#include "src/session/video.hpp"
#include "tests/session/fake_peer.hpp"

namespace {

using namespace std::chrono_literals;
using session_test::Lines;
using peer::Mono;
using Dur = qm::Clock::Dur;

struct Env {
  qm::ManualClock clock;
  Lines err;
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(1));
  Env() {
    auto& e = peer::session_env();
    e.clock = &clock;
    e.err_line = [this](std::string_view l) { err.add(l); };
    peer::reset_latency_report();
    peer::STALE_FRAMES = 0;
    capture::VIDEO_RATE = 0;
  }
  ~Env() {
    rt->shutdown();
    peer::session_env() = peer::SessionEnv();
    capture::VIDEO_RATE = 0;
  }
};

capture::EncodedFrame frame(std::size_t bytes, bool key, Mono captured) {
  capture::EncodedFrame f;
  f.data.assign(bytes, 0);
  f.keyframe = key;
  f.captured_at = captured;
  f.duration = 33ms;
  return f;
}

TEST(PaceBudget, TheBucketHoldsOneSecondAtOnePointTwoTimesTheRate) {
  const Mono t0 = Mono{} + 1000h;
  // The first frame: the starting bucket is cut to one second's worth.
  peer::PaceBucket b;
  b.last = t0;
  EXPECT_EQ(peer::pace_budget(b, t0, 500'000, 4'000'000, false), 0ns);
  EXPECT_DOUBLE_EQ(b.tokens, 100'000);

  // 4,000,000 bit/s: 600,000 bytes; a 900,000-byte frame waits 0.5 s, the
  // same key frame goes at once and leaves the bucket in debt.
  peer::PaceBucket full;
  full.last = t0;
  auto copy = full;
  EXPECT_EQ(peer::pace_budget(copy, t0, 900'000, 4'000'000, false), 500ms);
  EXPECT_EQ(peer::pace_budget(full, t0, 900'000, 4'000'000, true), 0ns);
  EXPECT_DOUBLE_EQ(full.tokens, -300'000);
  // The next 300,000-byte frame waits until the bucket has refilled to it:
  // 600,000 bytes at 600,000 bytes a second.
  EXPECT_EQ(peer::pace_budget(full, t0, 300'000, 4'000'000, false), 1s);

  // No rate yet: no wait, the bucket untouched.
  peer::PaceBucket idle;
  idle.last = t0;
  EXPECT_EQ(peer::pace_budget(idle, t0 + 5s, 10'000'000, 0, false), 0ns);
  EXPECT_EQ(idle.tokens, DBL_MAX);
  EXPECT_EQ(idle.last, t0);

  // A NaN content counts as a full bucket.
  peer::PaceBucket odd;
  odd.last = t0;
  odd.tokens = std::nan("");
  EXPECT_EQ(peer::pace_budget(odd, t0, 600'000, 4'000'000, false), 0ns);
  EXPECT_DOUBLE_EQ(odd.tokens, 0);
}

TEST(KeyframeGate, GrantsBackOffOneTwoFourSecondsAndAPauseOfThreeStartsOver) {
  const Mono t0 = Mono{} + 1000h;
  peer::KeyframeGate g;
  std::vector<int> granted_at;
  for (int s = 0; s <= 12; ++s) {
    if (g.ask(t0 + std::chrono::seconds(s))) {
      granted_at.push_back(s);
      g.key_awaited = false;  // the key frame is written at once
    }
  }
  EXPECT_EQ(granted_at, (std::vector<int>{0, 1, 3, 7, 11}));
  EXPECT_TRUE(g.pending);
  // A pause of 3 s returns the spacing to the start.
  EXPECT_TRUE(g.ask(t0 + 15s));
  EXPECT_EQ(g.grants, 1u);
}

TEST(KeyframeGate, WhileAGrantedKeyFrameIsAwaitedTheRetryComesAfterFourSeconds) {
  const Mono t0 = Mono{} + 1000h;
  peer::KeyframeGate g;
  EXPECT_TRUE(g.ask(t0));
  EXPECT_FALSE(g.ask(t0 + 1s));
  EXPECT_TRUE(g.pending);
  EXPECT_FALSE(g.retry(t0 + 3999ms));
  EXPECT_TRUE(g.retry(t0 + 4s));
  EXPECT_FALSE(g.pending);
  EXPECT_FALSE(g.retry(t0 + 9s)) << "nothing pending";
  // The retry neither moves last_request nor resets the count.
  EXPECT_EQ(g.last_request, t0 + 1s);
  EXPECT_EQ(g.grants, 2u);
}

TEST(TakeFrame, ANonKeyFrameOlderThanOneSecondIsDroppedAndAsksTheGate) {
  const Mono t0 = Mono{} + 1000h;
  capture::FrameSlot slot;
  std::atomic<bool> flag{false};
  peer::LockedGate gate;
  peer::STALE_FRAMES = 0;

  slot.deliver(frame(10, false, t0 - 1s));
  EXPECT_TRUE(peer::take_frame(slot, flag, gate, t0));
  slot.deliver(frame(10, false, t0 - 1s - 1ns));
  EXPECT_FALSE(peer::take_frame(slot, flag, gate, t0));
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(peer::STALE_FRAMES.load(), 1u);
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(gate.gate.key_awaited);
  slot.deliver(frame(10, true, t0 - 1h));
  EXPECT_TRUE(peer::take_frame(slot, flag, gate, t0));
  slot.deliver(frame(10, false, t0 + 5s));  // captured "later than now": no age
  EXPECT_TRUE(peer::take_frame(slot, flag, gate, t0));
  peer::STALE_FRAMES = 0;
}

struct Recorder {
  std::vector<std::pair<std::string, std::size_t>> writes;
  std::vector<rtc::Sample> samples;
  bool fail = false;
  peer::TrackWrite track(std::string name) {
    return [this, name](rtc::Sample s) -> qm::Task<qm::Result<void>> { return write(name, std::move(s)); };
  }
  qm::Task<qm::Result<void>> write(std::string name, rtc::Sample s) {
    writes.emplace_back(name, s.data.size());
    samples.push_back(s);
    if (fail) co_return qm::fail("no transport");
    co_return qm::ok();
  }
};

struct WriterRig {
  Env env;
  Recorder rec;
  peer::VideoWriter w;
  WriterRig() {
    for (auto* s : {&w.picture, &w.monitor, &w.window}) {
      s->mailbox = std::make_shared<capture::FrameSlot>();
      s->keyframe = std::make_shared<std::atomic<bool>>(false);
    }
    w.picture.track = rec.track("picture");
    w.monitor.track = rec.track("monitor");
    w.window.track = rec.track("window");
    w.bucket.last = env.clock.now();
  }
  bool step() { return env.rt->block_on(peer::writer_step(w, env.clock)); }
};

TEST(Writer, AllThreeStreamsGoOutInOnePassPictureFirst) {
  WriterRig r;
  auto now = r.env.clock.now();
  r.w.window.mailbox->deliver(frame(3, false, now));
  r.w.monitor.mailbox->deliver(frame(2, false, now));
  r.w.picture.mailbox->deliver(frame(1, true, now));
  EXPECT_TRUE(r.step());
  EXPECT_EQ(r.rec.writes, (std::vector<std::pair<std::string, std::size_t>>{{"picture", 1}, {"monitor", 2}, {"window", 3}}));
  EXPECT_FALSE(r.step());
  // The first written picture frame of the process prints a line at once.
  EXPECT_EQ(r.env.err.count("Quillmere picture latency: 0 ms since the screen was read, send 0.000 ms, stale dropped 0"), 1u);
}

// A frame's media time is its capture instant: each sample moves the
// stream's clock by the time since the last frame written, a still spell of
// more than a second or a frame replaced before sending included.
TEST(Writer, SamplesMoveTheStreamsClockByTheTimeSinceTheLastFrameCaptured) {
  WriterRig r;
  auto t = r.env.clock.now();
  for (Dur at : {Dur(0), Dur(std::chrono::milliseconds(1500)), Dur(std::chrono::milliseconds(1533)),
                 Dur(std::chrono::milliseconds(1600))}) {
    r.w.window.mailbox->deliver(frame(3, false, t + at));
    if (at == std::chrono::milliseconds(1533)) continue;  // replaced by the next one before it was sent
    EXPECT_TRUE(r.step());
  }
  ASSERT_EQ(r.rec.samples.size(), 3u);
  for (auto& s : r.rec.samples) EXPECT_TRUE(s.duration_before);
  EXPECT_EQ(r.rec.samples[0].duration, Dur(0));
  EXPECT_EQ(r.rec.samples[1].duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.rec.samples[2].duration, std::chrono::milliseconds(100));
}

TEST(Writer, APictureFrameThatMustWaitStaysInItsMailboxUntilTheDeadline) {
  WriterRig r;
  capture::VIDEO_RATE = 4'000'000;
  auto t0 = r.env.clock.now();
  r.w.picture.mailbox->deliver(frame(900'000, false, t0));
  EXPECT_FALSE(r.step()) << "more than a second's worth waits";
  EXPECT_EQ(*r.w.pace_deadline, t0 + 500ms);
  r.w.picture.mailbox->deliver(frame(900'000, true, t0));
  r.w.pace_deadline.reset();
  EXPECT_TRUE(r.step()) << "a key frame may take the bucket into a second's debt";
  r.w.picture.mailbox->deliver(frame(300'000, false, t0));
  EXPECT_FALSE(r.step());
  ASSERT_TRUE(r.w.pace_deadline);
  EXPECT_EQ(*r.w.pace_deadline, t0 + 1s);
  EXPECT_TRUE(r.w.picture.mailbox->holds());
  r.env.clock.advance(999ms);
  EXPECT_FALSE(r.step());
  r.env.clock.advance(1ms);
  EXPECT_TRUE(r.step());
  EXPECT_EQ(r.rec.writes.size(), 2u);
  EXPECT_FALSE(r.w.pace_deadline);
}

TEST(Writer, AFailedWriteIsPrintedAndCountsAsWritten) {
  WriterRig r;
  r.rec.fail = true;
  auto before = capture::SENT_FRAMES.load();
  r.w.picture.mailbox->deliver(frame(5, false, r.env.clock.now()));
  r.w.window.mailbox->deliver(frame(5, false, r.env.clock.now()));
  EXPECT_TRUE(r.step());
  EXPECT_EQ(r.env.err.count("Vell picture: no transport"), 1u);
  EXPECT_EQ(r.env.err.count("Vell window: no transport"), 1u);
  EXPECT_EQ(capture::SENT_FRAMES.load(), before) << "no statistics";
}

TEST(Writer, AKeyFrameWrittenEndsTheHoldSoTheNextRequestFollowsTheBackOff) {
  WriterRig r;
  auto& gate = r.w.gates->picture();
  auto t0 = r.env.clock.now();
  peer::request_keyframe(*r.w.picture.keyframe, gate, t0);
  EXPECT_TRUE(r.w.picture.keyframe->exchange(false));
  r.env.clock.advance(1s);
  peer::request_keyframe(*r.w.picture.keyframe, gate, r.env.clock.now());
  EXPECT_FALSE(r.w.picture.keyframe->load()) << "held while the key frame is awaited";
  // The writer retries in every pass; the key frame's arrival clears the hold.
  r.w.picture.mailbox->deliver(frame(10, true, r.env.clock.now()));
  EXPECT_TRUE(r.step());
  EXPECT_FALSE(r.w.picture.keyframe->load()) << "the retry comes before the write in a pass";
  EXPECT_FALSE(r.step());
  EXPECT_TRUE(r.w.picture.keyframe->load()) << "1 s after the first grant the back-off allows the second";
}

TEST(LatencyLine, EveryFiveSecondsWhenAllIsWellEverySecondAfterAStaleDropOrASlowFrame) {
  Env env;
  auto t = env.clock.now();
  peer::note_picture_sent(t, 20ms, 1ms, 10, 0);
  peer::note_picture_sent(t + 4s, 40ms, 3ms, 10, 0);
  EXPECT_EQ(env.err.count("picture latency"), 1u);
  peer::note_picture_sent(t + 5s, 60ms, 5ms, 10, 2);
  EXPECT_EQ(env.err.count("Quillmere picture latency: 50 ms since the screen was read, send 4.000 ms, stale dropped 0"), 1u);
  peer::note_picture_sent(t + 6s, 150ms, 0ms, 10, 0);
  EXPECT_EQ(env.err.count("Quillmere picture latency: 150 ms since the screen was read, send 0.000 ms, stale dropped 0"), 1u);
  peer::STALE_FRAMES = 3;
  peer::note_picture_sent(t + 7s, 10ms, 0ms, 10, 0);
  EXPECT_EQ(env.err.count("stale dropped 3"), 1u);
  EXPECT_EQ(peer::STALE_FRAMES.load(), 0u);
  // Sends shorter than a millisecond still count, to the microsecond.
  peer::note_picture_sent(t + 7500ms, 10ms, 400us, 10, 0);
  peer::note_picture_sent(t + 12s, 10ms, 2345us, 10, 0);
  EXPECT_EQ(env.err.count("send 1.372 ms, stale dropped 0"), 1u);
}

// ---- video feedback ----

rtc::ReceiverEstimatedMaxBitrate remb(double bps, bool sources = true) {
  rtc::ReceiverEstimatedMaxBitrate r;
  r.bitrate = bps;
  if (sources) r.ssrcs = {1};
  return r;
}

std::optional<std::uint32_t> filed(std::uint64_t key) {
  std::lock_guard lk(capture::REMB_ESTIMATES.mu);
  for (auto& e : capture::REMB_ESTIMATES.list)
    if (e.session == key) return e.estimate;
  return std::nullopt;
}

peer::FeedbackState feedback(int stream) {
  peer::FeedbackState st;
  st.stream = stream;
  for (auto& f : st.flags) f = std::make_shared<std::atomic<bool>>(false);
  st.gates = std::make_shared<peer::KeyframeGates>();
  st.estimate_key = peer::next_estimate_key();
  return st;
}

TEST(Feedback, TheFirstUsableRembOfABatchIsFiledForTheMainPictureOnly) {
  Env env;
  struct Case {
    std::vector<rtc::RtcpPacket> batch;
    std::optional<std::uint32_t> expect;
  };
  const Case cases[] = {
      {{remb(40'000), remb(3'000'000), remb(2'000'000)}, 3'000'000},
      {{remb(5.5e9)}, 4'294'967'295u},
      {{remb(49'999.9)}, std::nullopt},
      {{remb(50'000)}, 50'000},
      {{remb(1e6, false), remb(std::nan("")), remb(INFINITY), remb(-5)}, std::nullopt},
  };
  for (auto& c : cases) {
    auto st = feedback(0);
    peer::handle_rtcp_batch(st, c.batch, env.clock);
    EXPECT_EQ(filed(st.estimate_key), c.expect);
    peer::forget_remb(st.estimate_key);
  }
  auto mon = feedback(1);
  peer::handle_rtcp_batch(mon, {remb(3'000'000)}, env.clock);
  EXPECT_FALSE(filed(mon.estimate_key));

  // Later estimates update the entry in place.
  auto st = feedback(0);
  peer::handle_rtcp_batch(st, {remb(1'000'000)}, env.clock);
  peer::handle_rtcp_batch(st, {remb(2'000'000)}, env.clock);
  std::size_t entries = 0;
  {
    std::lock_guard lk(capture::REMB_ESTIMATES.mu);
    for (auto& e : capture::REMB_ESTIMATES.list) entries += e.session == st.estimate_key;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(filed(st.estimate_key), 2'000'000u);
  peer::forget_remb(st.estimate_key);
}

// The viewer's reception reports file the worst fraction lost beside its
// estimate, for the main picture only.
TEST(Feedback, ReceptionReportsFileTheirLossBesideTheEstimate) {
  Env env;
  auto lost_of = [](std::uint64_t key) -> std::optional<int> {
    std::lock_guard lk(capture::REMB_ESTIMATES.mu);
    for (auto& e : capture::REMB_ESTIMATES.list)
      if (e.session == key && e.lost_stamp != 0) return e.lost;
    return std::nullopt;
  };
  rtc::ReceiverReport rr;
  rr.reports = {rtc::ReportBlock{}, rtc::ReportBlock{}};
  rr.reports[0].fraction_lost = 3;
  rr.reports[1].fraction_lost = 30;
  rtc::SenderReport sr;
  sr.reports = {rtc::ReportBlock{}};
  sr.reports[0].fraction_lost = 50;
  auto st = feedback(0);
  peer::handle_rtcp_batch(st, {rr, remb(900'000)}, env.clock);
  EXPECT_EQ(lost_of(st.estimate_key), 30);
  EXPECT_EQ(filed(st.estimate_key), 900'000u);
  peer::handle_rtcp_batch(st, {sr}, env.clock);
  EXPECT_EQ(lost_of(st.estimate_key), 50);
  rr.reports = {rtc::ReportBlock{}};
  peer::handle_rtcp_batch(st, {rr}, env.clock);
  EXPECT_EQ(lost_of(st.estimate_key), 0);
  peer::forget_remb(st.estimate_key);
  auto mon = feedback(1);
  peer::handle_rtcp_batch(mon, {rr}, env.clock);
  EXPECT_FALSE(lost_of(mon.estimate_key));
}

TEST(Feedback, PictureLossAndFullIntraRequestsAskTheirStreamsGateTheLineOnceASecond) {
  Env env;
  auto st = feedback(2);
  rtc::PictureLossIndication pli;
  for (int i = 0; i < 10; ++i) {
    peer::handle_rtcp_batch(st, {pli, pli}, env.clock);
    env.clock.advance(100ms);
  }
  EXPECT_EQ(env.err.count("Quillmere picture loss on the window picture: keyframe asked for that picture only"), 1u);
  EXPECT_TRUE(st.flags[2]->load());
  EXPECT_FALSE(st.flags[0]->load());
  EXPECT_EQ(st.gates->window().gate.last_request, env.clock.now() - 100ms);
  EXPECT_EQ(st.gates->window().gate.grants, 1u) << "two losses in one batch are one request; the gate holds the rest";

  auto main = feedback(0);
  rtc::FullIntraRequest fir;
  fir.entries = {{5, 1}};
  peer::handle_rtcp_batch(main, {fir}, env.clock);
  EXPECT_TRUE(main.flags[0]->load());
  EXPECT_EQ(env.err.count("loss on the main picture"), 1u);
}

TEST(Feedback, TheTaskEndsWhenReadingFailsAndTheMainPictureTaskTakesItsEstimateAlong) {
  Env env;
  auto st = feedback(0);
  auto key = st.estimate_key;
  auto batches = std::make_shared<int>(0);
  auto seen = std::make_shared<std::optional<std::uint32_t>>();
  peer::RtcpRead read = [batches, seen, key]() {
    return [](std::shared_ptr<int> n, std::shared_ptr<std::optional<std::uint32_t>> seen,
              std::uint64_t key) -> qm::Task<qm::Result<std::vector<rtc::RtcpPacket>>> {
      if ((*n)++ == 0) {
        std::vector<rtc::RtcpPacket> b;
        b.push_back(remb(2'500'000));
        co_return b;
      }
      *seen = filed(key);
      co_return qm::fail("the sender is closed");
    }(batches, seen, key);
  };
  env.rt->block_on(peer::video_rtcp_task(read, std::move(st)));
  EXPECT_EQ(*batches, 2);
  EXPECT_EQ(*seen, 2'500'000u);
  EXPECT_FALSE(filed(key));
  EXPECT_EQ(env.err.all().size(), 0u) << "nothing printed";
}

}  // namespace
