#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "src/capture/pacing.hpp"

using namespace capture;
using namespace std::chrono_literals;

namespace {
const Mono T0 = Mono{} + 1000s;
}

TEST(Levels, RatesAndRows) {
  struct Case {
    std::uint8_t level;
    std::uint32_t fps;
    std::uint32_t rate;
  };
  for (auto c : {Case{3, 60, 10'000'000}, Case{0, 15, 1'200'000}, Case{2, 30, 4'500'000}, Case{1, 60, 5'200'000},
                 Case{7, 30, 6'500'000}}) {
    EXPECT_EQ(level_rate(c.level, c.fps), c.rate) << int(c.level) << "@" << c.fps;
  }
  EXPECT_EQ(gdi_row(3, 0), 1);
  EXPECT_EQ(gdi_row(0, 3), 0);
  EXPECT_EQ(gdi_row(3, 3), 3);
  EXPECT_EQ(fps_choice(15), 15u);
  EXPECT_EQ(fps_choice(45), 30u);
  EXPECT_EQ(quality_choice(9), 3);
}

TEST(RateWindowBits, OneSecondInclusiveAndSaturated) {
  RateWindow w;
  w.push(T0, 1000);
  w.push(T0 + 500ms, 500);
  EXPECT_EQ(w.bits(T0 + 1s), 12000u);  // exactly 1 s still counts
  EXPECT_EQ(w.bits(T0 + 1s + 1ns), 4000u);
  w.push(T0 + 1200ms, 1ull << 40);
  EXPECT_EQ(w.bits(T0 + 1200ms), 4294967295u);
}

// The lead of a copy that must end as its picture falls due: the usual
// spread of the recent copies counts, their two slowest do not, and no
// copy starts more than one interval early.
TEST(CopyLead, RecentCopiesWithoutTheirOutliers) {
  auto lead_of = [](std::vector<int> ms) {
    CopySchedule s;
    for (int m : ms) s.took(std::chrono::milliseconds(m));
    return s.lead();
  };
  EXPECT_EQ(lead_of({}), 0ms);
  EXPECT_EQ(lead_of({12}), 13ms);
  EXPECT_EQ(lead_of({20, 20, 20, 45, 20, 20, 60, 20, 20}), 21ms);
  EXPECT_EQ(lead_of({20, 20, 20, 45, 20, 20, 60, 20, 45}), 46ms);
  EXPECT_EQ(lead_of({16, 24, 19, 22, 17, 23, 20, 18, 21}), 23ms);
  // Only the last nine count.
  EXPECT_EQ(lead_of({90, 90, 90, 10, 10, 10, 10, 10, 10, 10, 10, 10}), 11ms);
  CopySchedule slow;
  slow.took(50ms);
  EXPECT_EQ(slow.start_for(T0 + 100ms, 33ms), T0 + 67ms);
  EXPECT_EQ(CopySchedule{}.start_for(T0, 33ms), T0);
}

TEST(PaceStepping, SlowResultsStepDownAndSteadyOnesStepUp) {
  // Limit at 60 fps: budget 33 ms, so 49.5 ms.
  {
    Pace p = Pace::start(2, 60);
    EXPECT_FALSE(p.step(T0, 40ms, 60, false).changed);
    EXPECT_EQ(p.slow_streak, 0u);
    p.step(T0, 50ms, 60, false);
    EXPECT_EQ(p.slow_streak, 1u);
  }
  {
    Pace p = Pace::start(2, 30);
    p.step(T0, 60ms, 30, false);
    p.step(T0 + 10ms, 60ms, 30, false);
    auto s = p.step(T0 + 20ms, 60ms, 30, false);
    ASSERT_TRUE(s.changed);
    EXPECT_TRUE(s.down);
    EXPECT_EQ(s.to, 1);
    EXPECT_EQ(s.why, "encode took 60 ms");
    for (int i = 0; i < 3; ++i) p.step(T0 + 30ms + i * 10ms, 60ms, 30, false);
    EXPECT_EQ(p.level, 1);  // held for 2 s
    auto s2 = p.step(T0 + 20ms + 2s, 60ms, 30, true);
    ASSERT_TRUE(s2.changed);
    EXPECT_EQ(s2.why, "frames were still waiting for the viewer");
  }
  {
    Pace p = Pace::start(2, 30);
    p.level = 1;
    p.step(T0, 10ms, 30, false);
    EXPECT_FALSE(p.step(T0 + 2900ms, 10ms, 30, false).changed);
    auto s = p.step(T0 + 3s, 10ms, 30, false);
    ASSERT_TRUE(s.changed);
    EXPECT_EQ(s.to, 2);
    EXPECT_EQ(s.why, "3 s steady");
    Pace capped = Pace::start(1, 30);
    capped.step(T0, 10ms, 30, false);
    EXPECT_FALSE(capped.step(T0 + 5s, 10ms, 30, false).changed);
  }
  {
    // A keyframe result holds the level for 1.5 s.
    Pace p = Pace::start(2, 30);
    p.slow_streak = 2;
    p.keyframe_seen(T0);
    for (int i = 0; i < 3; ++i) p.step(T0 + 100ms, 60ms, 30, false);
    EXPECT_EQ(p.level, 2);
  }
}

// A load that level 2 cannot carry and level 1 can: the level is tried
// again later each time it fails, so it changes at most twice a minute once
// the first minute has passed, and a raise that holds clears the back-off.
TEST(PaceStepping, ALevelThatFailsAgainIsTriedLessOften) {
  Pace p = Pace::start(2, 30);
  auto encode_time = [&](bool heavy) { return heavy && p.level >= 2 ? 60ms : 10ms; };
  std::vector<Mono> changes;
  Mono t = T0;
  auto run = [&](Nanos d, bool heavy) {
    for (Mono end = t + d; t < end; t += 33ms)
      if (p.step(t, encode_time(heavy), 30, false).changed) changes.push_back(t);
  };
  run(300s, true);
  for (Mono m = T0 + 60s; m + 60s <= t; m += 60s) {
    const auto n = std::count_if(changes.begin(), changes.end(), [&](Mono c) { return c >= m && c < m + 60s; });
    EXPECT_LE(n, 2) << "minute starting at " << (m - T0) / 1s << " s";
  }
  // Down at once (the start was no raise), up after the hold and the steady
  // time, down again; the retry waits as long as the raise lasted plus 3 s.
  ASSERT_GE(changes.size(), 4u);
  EXPECT_GE(changes[3] - changes[2], (changes[2] - changes[1]) + 3s);
  // The load eases: the level comes back within the longest wait and, once
  // it has held, a new failure waits only its own time again.
  run(125s, false);
  EXPECT_EQ(p.level, 2);
  run(40s, false);
  changes.clear();
  run(10s, true);
  ASSERT_GE(changes.size(), 2u);
  EXPECT_LT(changes[1] - changes[0], 6s);  // the hold and the steady time only
}

TEST(PaceStepping, ViewChanges) {
  Pace p = Pace::start(2, 30);
  p.level = 1;
  auto r = p.apply_view(2, 60, T0);
  ASSERT_TRUE(r);
  EXPECT_STREQ(*r, "the viewer chose another fps");
  EXPECT_EQ(p.level, 1);
  EXPECT_EQ(p.fps, 60u);
  r = p.apply_view(0, 60, T0);
  EXPECT_STREQ(*r, "the viewer chose another quality");
  EXPECT_EQ(p.level, 0);
  EXPECT_EQ(p.cap, 0);
  EXPECT_FALSE(p.apply_view(0, 60, T0));
}

// Drops every 200 ms for 12 s, each forced keyframe's result arriving 50 ms
// later: forced at 0, 1, 3, 7 and 11 s.
TEST(KeyframeRepair, BacksOffWhileDropsContinue) {
  KeyRepair k;
  std::vector<int> forced_ms;
  Mono result_due = Mono::max();
  for (int ms = 0; ms <= 12000; ms += 10) {
    Mono now = T0 + std::chrono::milliseconds(ms);
    if (now >= result_due) {
      k.keyframe_result();
      result_due = Mono::max();
    }
    bool f = ms % 200 == 0 && k.drop_event(now);
    f = k.end_of_pass(now) || f;
    if (f) {
      forced_ms.push_back(ms);
      result_due = now + 50ms;
    }
  }
  EXPECT_EQ(forced_ms, (std::vector<int>{0, 1000, 3000, 7000, 11000}));
  // After 3 s without drops the next repair is immediate again.
  EXPECT_TRUE(k.drop_event(T0 + 12000ms + 3s + 5s));
  EXPECT_EQ(k.n, 1u);
}

TEST(KeyframeRepair, NoNewKeyframeWhileTheLastOneIsMissing) {
  KeyRepair k;
  EXPECT_TRUE(k.drop_event(T0));
  // No result comes: nothing before 4 s even past the back-off limit.
  for (int ms = 100; ms < 4000; ms += 100) {
    EXPECT_FALSE(k.drop_event(T0 + std::chrono::milliseconds(ms)));
    EXPECT_FALSE(k.end_of_pass(T0 + std::chrono::milliseconds(ms)));
  }
  EXPECT_TRUE(k.end_of_pass(T0 + 4s));
}

TEST(LinkControlRules, HoldRampAndRelease) {
  LinkControl l;
  const std::uint32_t rate = 4'500'000;
  // A steady estimate of 1,000,000 against 2,000,000 going out: holding at 900,000 after 1.5 s.
  EXPECT_FALSE(l.step(T0, 1'000'000, 2'000'000, rate));
  EXPECT_FALSE(l.step(T0 + 1s, 1'000'000, 2'000'000, rate));
  auto line = l.step(T0 + 1500ms, 1'000'000, 2'000'000, rate);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "Quillmere link: the viewer's link takes 1000 kbit/s and 2000 kbit/s is going out. Holding the picture to "
            "900 kbit/s.");
  EXPECT_TRUE(l.holding);
  EXPECT_EQ(l.hold_rate, 900'000u);

  // The estimate rises: the hold ramps by at most 10 % a second, up to 90 % of it.
  EXPECT_FALSE(l.step(T0 + 2500ms, 2'000'000, 900'000, rate));
  EXPECT_EQ(l.hold_rate, 990'000u);
  EXPECT_FALSE(l.step(T0 + 3000ms, 2'000'000, 900'000, rate));
  EXPECT_EQ(l.hold_rate, 1'039'500u);
  // Reaching the level rate ends the hold.
  l.hold_rate = 4'400'000;
  line = l.step(T0 + 4s, 10'000'000, 4'000'000, rate);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, kKeepsUp);
  EXPECT_FALSE(l.holding);
}

TEST(LinkControlRules, StillClimbingRestartsAndStaleEstimateReleases) {
  LinkControl l;
  const std::uint32_t rate = 4'500'000;
  l.step(T0, 1'000'000, 2'000'000, rate);
  // Climbing faster than 4 % a second and never falling: a new episode, no hold.
  EXPECT_FALSE(l.step(T0 + 1500ms, 1'200'000, 2'000'000, rate));
  EXPECT_FALSE(l.holding);
  ASSERT_TRUE(l.episode);
  EXPECT_EQ(l.episode->baseline, 1'200'000u);

  LinkControl h;
  h.step(T0, 1'000'000, 2'000'000, rate);
  h.step(T0 + 1500ms, 1'000'000, 2'000'000, rate);
  ASSERT_TRUE(h.holding);
  auto line = h.step(T0 + 2s, std::nullopt, 2'000'000, rate);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, kKeepsUp);
  EXPECT_FALSE(h.step(T0 + 3s, std::nullopt, 2'000'000, rate));  // printed once

  // Less than half the hold rate going out for 10 s ends it too.
  LinkControl u;
  u.step(T0, 1'000'000, 2'000'000, rate);
  u.step(T0 + 1500ms, 1'000'000, 2'000'000, rate);
  u.step(T0 + 2s, 1'000'000, 100'000, rate);
  EXPECT_TRUE(u.holding);
  EXPECT_TRUE(u.step(T0 + 12s, 1'000'000, 100'000, rate));
  EXPECT_FALSE(u.holding);
}

// A viewer that sends REMB only, in the way a browser's estimate moves: it
// rises by at most 8 % a second and to no more than 1.5 times what arrives,
// and falls to 85 % of the link when more than the link takes is sent (its
// reception reports then tell loss, once a second). The link takes 1 Mbit/s
// from 5 s to 30 s. The hold follows it down, keeps the loss to short
// probes while the link is narrow, and has let go again 15 s after the link
// is wide, so the picture is back at its rate.
TEST(LinkControlRules, HoldProbesUpwardSoTheEstimateRecoversAfterTheLinkDoes) {
  LinkControl l;
  const std::uint32_t rate = 4'500'000;
  double R = 5'000'000;
  int backoffs = 0, lossy_reports = 0;
  bool held = false;
  std::optional<Mono> released;
  for (int ms = 0; ms <= 60'000; ms += 10) {
    const Mono now = T0 + std::chrono::milliseconds(ms);
    const double C = ms >= 5'000 && ms < 30'000 ? 1'000'000 : 20'000'000;
    const double S = l.holding ? l.hold_rate : rate;
    bool loss = false;
    if (ms % 100 == 0) {
      if (S > C) R = 0.85 * C;
      else R = std::min(R * std::pow(1.08, 0.1), 1.5 * std::min(S, C) + 10'000);
    }
    if (ms % 1000 == 0 && S > C) loss = true, ++lossy_reports;
    const std::uint32_t before = l.hold_rate;
    const bool was = l.holding;
    l.step(now, static_cast<std::uint32_t>(R), static_cast<std::uint32_t>(std::min(S, C)), rate, loss);
    if (was && l.holding && l.hold_rate < before) ++backoffs;
    if (ms == 10'000) {
      EXPECT_TRUE(l.holding);
      held = l.holding;
    }
    if (ms >= 10'000 && ms < 30'000) {
      EXPECT_TRUE(l.holding) << ms;
      EXPECT_LE(l.hold_rate, 1'400'000u) << ms;
    }
    if (ms >= 30'000 && !released && !l.holding) released = now;
    if (ms >= 30'000 && released) {
      EXPECT_FALSE(l.holding) << ms;
    }
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(released) << "still holding to " << l.hold_rate;
  EXPECT_LE(*released - (T0 + 30s), 15s);
  std::printf("released %.1f s after the link widened; %d lossy reports, %d back-offs\n", std::chrono::duration<double>(*released - (T0 + 30s)).count(), lossy_reports, backoffs);
  EXPECT_LE(lossy_reports, 12);
  EXPECT_GE(backoffs, 2);
  // While the estimate and the hold sit below it, the encoder aims above the
  // estimate only by what the probe allows.
  LinkControl p;
  EXPECT_EQ(p.steering(800'000), 800'000u);
  p.holding = true;
  p.hold_rate = 720'000;
  EXPECT_EQ(p.steering(800'000), 800'000u);
  p.hold_rate = 1'800'000;
  EXPECT_EQ(p.steering(800'000), 2'000'000u);
  EXPECT_EQ(p.steering(std::nullopt), std::nullopt);
}

// A viewer whose estimate stays where the narrow link left it (a browser's
// receive-side estimate may not move for long): the probe reaches the
// level's rate without loss, the hold lets go and the same estimate starts
// no new hold; a loss report or a new estimate brings the rules back.
TEST(LinkControlRules, AnEstimateAProbeProvedTooLowStartsNoNewHold) {
  LinkControl l;
  const std::uint32_t rate = 1'600'000;
  const std::uint32_t stuck = 236'000;
  Mono t = T0;
  l.step(t, stuck, 1'700'000, rate);
  l.step(t += 1500ms, stuck, 1'700'000, rate);
  ASSERT_TRUE(l.holding);
  std::optional<Mono> released;
  for (int i = 0; i < 3000; ++i) {
    t += 10ms;
    const std::uint32_t S = l.holding ? l.hold_rate : rate;
    l.step(t, stuck + i * 10, S, rate);  // creeping up, as such an estimate does
    if (!l.holding && !released) released = t;
    if (released) {
      EXPECT_FALSE(l.holding) << i;
    }
  }
  ASSERT_TRUE(released);
  EXPECT_LE(*released - T0, 15s);
  ASSERT_TRUE(l.proven_low);
  // A loss report, or an estimate that falls or jumps: the rules hold again.
  struct Case {
    bool loss;
    std::uint32_t remb;
  };
  for (const Case& c : {Case{true, *l.proven_low}, Case{false, *l.proven_low * 8 / 10},
                        Case{false, *l.proven_low * 13 / 10}}) {
    LinkControl k = l;
    k.step(t + 10ms, c.remb, 3'000'000, rate, c.loss);
    EXPECT_FALSE(k.proven_low) << c.remb;
    k.step(t + 1510ms, c.remb, 3'000'000, rate);
    EXPECT_TRUE(k.holding) << c.remb;
  }
}

TEST(Remb, NewestLossReport) {
  Mono now = ESTIMATE_CLOCK + 10s;
  {
    std::lock_guard lk(REMB_ESTIMATES.mu);
    REMB_ESTIMATES.list = {{1, 900'000, 10'000}, {2, 900'000, 10'000}, {3, 900'000, 10'000}};
    REMB_ESTIMATES.list[0].lost = 5, REMB_ESTIMATES.list[0].lost_stamp = 9'900;  // 2 %: not loss
    REMB_ESTIMATES.list[1].lost = 40, REMB_ESTIMATES.list[1].lost_stamp = 6'999;  // too old
    REMB_ESTIMATES.list[2].lost = 6, REMB_ESTIMATES.list[2].lost_stamp = 8'000;
  }
  EXPECT_EQ(newest_loss_report(now), 8'000u);
  {
    std::lock_guard lk(REMB_ESTIMATES.mu);
    REMB_ESTIMATES.list.clear();
  }
  EXPECT_FALSE(newest_loss_report(now));
}

TEST(LinkControlRules, HoldGate) {
  LinkControl l;
  l.holding = true;
  l.hold_rate = 800'000;
  l.result(T0, 50'000, false);  // 0.5 s of the hold rate
  EXPECT_TRUE(l.gate_ahead(T0 + 499ms));
  EXPECT_FALSE(l.gate_ahead(T0 + 500ms));
  l.result(T0, 50'000, false);
  l.result(T0, 500'000, false);
  EXPECT_EQ(*l.hold_gate, T0 + 1s);  // never more than 1 s ahead
  l.result(T0, 1, true);             // keyframes do not move it
  EXPECT_EQ(*l.hold_gate, T0 + 1s);
}

TEST(TargetRate, FromTheEstimate) {
  struct Case {
    std::optional<std::uint32_t> remb;
    std::uint32_t rate;
    std::uint32_t target;
  };
  for (auto c : {Case{std::nullopt, 4'500'000, 3'150'000}, Case{std::nullopt, 100'000, 210'000},
                 Case{200'000, 4'500'000, 1'000'000}, Case{200'000, 1'200'000, 300'000},
                 Case{2'000'000, 4'500'000, 1'700'000}, Case{10'000'000, 4'500'000, 4'500'000},
                 Case{0, 4'500'000, 3'150'000}}) {
    EXPECT_EQ(target_rate(c.remb, c.rate), c.target) << (c.remb ? *c.remb : 0);
  }
}

TEST(Remb, LowestFreshEstimate) {
  Mono now = ESTIMATE_CLOCK + 10s;
  {
    std::lock_guard lk(REMB_ESTIMATES.mu);
    REMB_ESTIMATES.list = {
        {1, 40'000, 10'001},     // below 50,000
        {2, 900'000, 6'999},     // 3,002 ms old
        {3, 1'500'000, 7'001},   // exactly 3,000 ms old
        {4, 800'000, 0},         // unset
        {5, 2'000'000, 20'000},  // stamped in the future: age 0
    };
  }
  EXPECT_EQ(lowest_fresh_remb(now), 1'500'000u);
  {
    std::lock_guard lk(REMB_ESTIMATES.mu);
    REMB_ESTIMATES.list.clear();
  }
  EXPECT_FALSE(lowest_fresh_remb(now));
}
