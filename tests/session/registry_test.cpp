// The viewer registry (banner entries, ended sessions) and the peer-state
// handler's drop watch.
#include <gtest/gtest.h>

#include <mutex>

#include "src/encode/check.hpp"
#include "src/encode/download.hpp"
#include "src/encode/encode.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video_encoder.hpp"
#include "src/session/dispatch.hpp"
#include "src/session/env.hpp"
#include "src/session/health.hpp"
#include "src/session/registry.hpp"

using namespace peer;
using namespace std::chrono_literals;

namespace {

struct Repaints {
  std::atomic<int> n{0};
  Repaints() {
    set_banner_repaint([this] { ++n; });
  }
  ~Repaints() { set_banner_repaint(nullptr); }
  int take() { return n.exchange(0); }
};

// Ids far from the ones sessions take in the other tests.
std::uint64_t fresh_id() {
  static std::uint64_t next = 1'000'000;
  return next++;
}

TEST(Banner, EntriesChangeOnlyWhenSomethingChanged) {
  Repaints r;
  auto id = fresh_id();
  set_banner_viewer(id, 0, std::nullopt);
  EXPECT_EQ(banner_kind(id), 0);
  EXPECT_EQ(r.take(), 1);
  set_banner_viewer(id, 0, std::nullopt);
  EXPECT_EQ(r.take(), 0);
  set_banner_viewer(id, 2, std::nullopt);
  EXPECT_EQ(r.take(), 1);
  set_banner_viewer(id, 0, std::nullopt);  // 0 never overwrites a known path
  EXPECT_EQ(banner_kind(id), 2);
  EXPECT_EQ(r.take(), 0);
  set_banner_viewer(id, 1, std::string("AAAA"));
  EXPECT_EQ(r.take(), 1);
  set_banner_viewer(id, 1, std::nullopt);  // an update without code keeps it
  set_banner_viewer(id, 1, std::string("AAAA"));
  EXPECT_EQ(r.take(), 0);
  auto all = banner_viewers();
  auto it = std::find_if(all.begin(), all.end(), [&](auto& e) { return e.session == id; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->code, "AAAA");

  forget_viewer(id);
  EXPECT_EQ(banner_kind(id), std::nullopt);
  EXPECT_EQ(r.take(), 1);
  forget_viewer(id);  // a second time: one copy in the ended list, no repaint
  EXPECT_EQ(r.take(), 0);
  auto ended = ended_viewers();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), id), 1);
  set_banner_viewer(id, 1, std::string("BBBB"));  // an ended session is never shown again
  EXPECT_EQ(banner_kind(id), std::nullopt);
  EXPECT_EQ(r.take(), 0);
}

TEST(Banner, TheLast64EndedSessionsAreRemembered) {
  auto first = fresh_id();
  forget_viewer(first);
  for (int i = 0; i < 64; ++i) forget_viewer(fresh_id());
  auto ended = ended_viewers();
  EXPECT_EQ(ended.size(), 64u);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), first), 0);
  set_banner_viewer(first, 1, std::nullopt);  // accepted again
  EXPECT_EQ(banner_kind(first), 1);
  forget_viewer(first);
}

TEST(Banner, ForgettingClearsTheInputOwnerAndTheDrops) {
  auto id = fresh_id(), other = fresh_id();
  set_input_owner(InputOwner{id, std::chrono::steady_clock::now()});
  note_viewer_drop(id, std::chrono::steady_clock::now(), nullptr);
  forget_viewer(other);
  EXPECT_TRUE(input_owner());
  forget_viewer(id);
  EXPECT_FALSE(input_owner());
  EXPECT_TRUE(viewer_drops(id).empty());
}

// A session's end racing its own path report: the entry never outlives the
// session.
TEST(Banner, AnEndRacingAnUpdateLeavesNoEntry) {
  for (int round = 0; round < 200; ++round) {
    auto id = fresh_id();
    std::thread a([id] { set_banner_viewer(id, 1, std::string("CODE")); });
    std::thread b([id] { forget_viewer(id); });
    a.join();
    b.join();
    EXPECT_EQ(banner_kind(id), std::nullopt);
  }
}

struct Recorded {
  std::mutex mu;
  std::vector<std::string> out, err;
  Recorded() {
    session_env().out_line = [this](std::string_view l) {
      std::lock_guard lk(mu);
      out.emplace_back(l);
    };
    session_env().err_line = [this](std::string_view l) {
      std::lock_guard lk(mu);
      err.emplace_back(l);
    };
  }
  ~Recorded() { session_env() = SessionEnv(); }
};

TEST(PeerHealth, ThreeDropsWithin20SecondsSwitchToSoftwareVideoOnce) {
  Recorded rec;
  qm::ManualClock clock;
  encode::set_software_video(false);
  using S = rtc::PeerConnectionState;
  PeerStateShared sh;
  Notice connected;
  std::atomic<bool> key{false};
  auto id = fresh_id();
  on_peer_state(sh, connected, key, id, S::new_, clock);
  on_peer_state(sh, connected, key, id, S::connecting, clock);
  EXPECT_EQ(sh.state_code, 0);
  EXPECT_FALSE(connected.pending());
  on_peer_state(sh, connected, key, id, S::connected, clock);
  EXPECT_EQ(sh.state_code, 1);
  EXPECT_TRUE(key);
  EXPECT_TRUE(connected.try_take());
  EXPECT_TRUE(sh.state_notice.try_take());

  // connected, disconnected, connected, failed, connected, disconnected.
  for (S s : {S::disconnected, S::connected, S::failed, S::connected}) {
    clock.advance(3s);
    on_peer_state(sh, connected, key, id, s, clock);
  }
  EXPECT_FALSE(encode::software_video());
  clock.advance(3s);
  on_peer_state(sh, connected, key, id, S::disconnected, clock);
  EXPECT_TRUE(encode::software_video());
  EXPECT_EQ(last_problem_text(), "the live view kept dropping");
  // A failed state after a disconnected one is not another drop, and the
  // switch is reported once.
  on_peer_state(sh, connected, key, id, S::failed, clock);
  on_peer_state(sh, connected, key, id, S::connected, clock);
  on_peer_state(sh, connected, key, id, S::disconnected, clock);
  EXPECT_EQ(viewer_drops(id).size(), 4u);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(std::count(rec.err.begin(), rec.err.end(), "Quillmere: the live view kept dropping, so video is using OpenH264."), 1);
    EXPECT_EQ(rec.out.front(), "Vell peer new");
    EXPECT_EQ(std::count(rec.out.begin(), rec.out.end(), "Vell peer failed"), 2);
  }
  on_peer_state(sh, connected, key, id, S::closed, clock);
  EXPECT_EQ(sh.state_code, 4);
  forget_viewer(id);
  encode::set_software_video(false);
}

TEST(PeerHealth, DropsSpreadOver20SecondsOrOverSessionsDoNotSwitch) {
  Recorded rec;
  qm::ManualClock clock;
  encode::set_software_video(false);
  using S = rtc::PeerConnectionState;
  PeerStateShared a, b;
  Notice n;
  std::atomic<bool> key{false};
  auto ia = fresh_id(), ib = fresh_id();
  for (int i = 0; i < 3; ++i) {
    on_peer_state(a, n, key, ia, S::connected, clock);
    on_peer_state(a, n, key, ia, S::disconnected, clock);
    if (i < 2) {
      on_peer_state(b, n, key, ib, S::connected, clock);
      on_peer_state(b, n, key, ib, S::failed, clock);
    }
    clock.advance(15s);
  }
  EXPECT_EQ(viewer_drops(ia).size(), 2u);  // the drop at 0 s went when the one at 30 s came
  EXPECT_FALSE(encode::software_video());
  forget_viewer(ia);
  forget_viewer(ib);
}

TEST(EncoderReports, TheEncodersProblemAndClearingsReachTheSessionRecords) {
  connect_encoder_reports();
  encode::set_last_problem("the graphics encoder picture was green");
  EXPECT_EQ(last_problem_text(), "the graphics encoder picture was green");

  auto now = std::chrono::steady_clock::now();
  encode::HARDWARE_ENCODER_ACTIVE = false;
  note_keyframe_request(1, now);
  EXPECT_TRUE(keyframe_requests().empty()) << "noted only while the hardware encoder is active";
  encode::HARDWARE_ENCODER_ACTIVE = true;
  note_keyframe_request(1, now);
  note_keyframe_request(2, now + 10s);
  EXPECT_EQ(keyframe_requests().size(), 1u) << "10 s old or older goes";
  encode::clear_failures();
  EXPECT_TRUE(keyframe_requests().empty());
  encode::HARDWARE_ENCODER_ACTIVE = false;
  encode::set_last_problem("");
  encode::set_problem_sink({});
  encode::set_keyframe_requests_clearer({});
  encode::set_live_view_drops_clearer({});
}

}  // namespace
