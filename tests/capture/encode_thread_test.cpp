#include <gtest/gtest.h>

#include <atomic>

#include "src/capture/encode_thread.hpp"

using namespace capture;
using namespace std::chrono_literals;

namespace {

// Outputs an IDR access unit when a keyframe is asked for, else a delta.
struct FakeEncoder final : StreamEncoder {
  std::string n = "Fake";
  std::atomic<int>* encodes;
  explicit FakeEncoder(std::atomic<int>* e) : encodes(e) {}
  const std::string& name() const override { return n; }
  bool hardware() const override { return false; }
  bool takes_textures() const override { return false; }
  std::uint32_t mean_rate() const override { return 1234; }
  void follow_mean_rate(std::uint32_t) override {}
  bool buffer_refused() const override { return false; }
  void set_next_duration(Nanos) override {}
  bool take_skipped() override { return false; }
  qm::Result<qm::Bytes> encode_bgra(const std::vector<std::uint8_t>& b, std::uint32_t, std::uint32_t, bool key,
                                    bool) override {
    ++*encodes;
    if (b.empty()) return qm::Bytes{};
    return key ? qm::Bytes{0, 0, 0, 1, 0x65, 1} : qm::Bytes{0, 0, 0, 1, 0x41, 1};
  }
  qm::Result<qm::Bytes> encode_nv12(const Nv12Pixels&, std::uint32_t, std::uint32_t, bool, bool) override {
    return qm::fail("not here");
  }
};

std::atomic<std::uint64_t> g_generation{0};
std::uint64_t generation() { return g_generation.load(); }

struct Rig {
  std::atomic<int> encodes{0};
  std::atomic<int> opens{0};
  std::vector<EncoderRequest> requests;
  std::mutex mu;
  bool fail_open = false;
  EncodeThreadArgs args;
  std::unique_ptr<EncodeThread> thread;

  explicit Rig(bool main) {
    args.label = main ? "main" : "monitor";
    args.slot = std::make_shared<PictureSlot>();
    args.stop = std::make_shared<std::atomic<bool>>(false);
    args.results = std::make_shared<ThreadQueue<EncodeResult>>();
    args.frame_slot = std::make_shared<FrameSlot>();
    args.notice = std::make_shared<FrameNotice>();
    args.picture = std::make_shared<PicStatus>();
    args.main = main;
    args.generation = generation;
    args.opener = [this](const EncoderRequest& r) -> qm::Result<std::unique_ptr<StreamEncoder>> {
      ++opens;
      std::lock_guard lk(mu);
      requests.push_back(r);
      if (fail_open) return qm::fail("no encoder here");
      return std::unique_ptr<StreamEncoder>(new FakeEncoder(&encodes));
    };
    thread = std::move(*EncodeThread::start(args));
  }
  EncodeResult result() {
    for (int i = 0; i < 400; ++i) {
      if (auto r = args.results->try_pop()) return *r;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no result";
    return {};
  }
};

Picture picture(std::uint32_t w, std::uint32_t h, Mono at, bool key = false) {
  Picture p;
  p.pixels = BgraPixels{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 9)};
  p.captured_at = at;
  p.reason = "first picture of the session";
  p.width = w, p.height = h, p.fps = 30, p.peak_rate = 4'500'000, p.rate = 3'000'000;
  p.keyframe = key;
  p.level = 2;
  return p;
}

const Mono T0 = Mono{} + 50s;

}  // namespace

TEST(EncodeThreadRules, OpensOnceForTheSettingsAndReopensOnAChange) {
  Rig rig(false);
  rig.args.slot->put(picture(64, 32, T0));
  auto r1 = rig.result();
  EXPECT_TRUE(r1.ok);
  EXPECT_TRUE(r1.opened);
  EXPECT_TRUE(r1.keyframe);  // every open forces a keyframe
  EXPECT_EQ(r1.encoder, "Fake");
  {
    std::lock_guard lk(rig.args.picture->mu);
    EXPECT_EQ(rig.args.picture->version, 1u);
  }
  auto f1 = rig.args.frame_slot->take();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->duration, Nanos(1'000'000'000 / 30));  // the first picture: one frame interval

  rig.args.slot->put(picture(64, 32, T0 + 5ms));
  auto r2 = rig.result();
  EXPECT_FALSE(r2.opened);
  EXPECT_FALSE(r2.keyframe);
  EXPECT_EQ(rig.args.frame_slot->take()->duration, 5ms);

  rig.args.slot->put(picture(64, 32, T0 + 5s));  // a long gap is clamped to 1 s
  rig.result();
  EXPECT_EQ(rig.args.frame_slot->take()->duration, 1s);

  rig.args.slot->put(picture(32, 16, T0 + 6s));
  EXPECT_TRUE(rig.result().opened);
  g_generation.fetch_add(1);
  rig.args.slot->put(picture(32, 16, T0 + 7s));
  EXPECT_TRUE(rig.result().opened);
  EXPECT_EQ(rig.opens.load(), 3);
}

TEST(EncodeThreadRules, ReopenReasonNamesTheChanges) {
  EXPECT_EQ(reopen_changes(1920, 1080, 30, 2'600'000, 1280, 720, 30, 2'600'000), "size 1920x1080 -> 1280x720");
  EXPECT_EQ(reopen_changes(1280, 720, 30, 4'500'000, 1280, 720, 60, 9'000'000), "fps 30 -> 60, peak 4500 -> 9000 kbit/s");
  EXPECT_EQ(reopen_changes(1, 1, 1, 1, 1, 1, 1, 1), "");
  EXPECT_EQ(clamp_duration(0ns), 1ms);
  EXPECT_EQ(clamp_duration(1s + 1ns), 1s);
}

TEST(EncodeThreadRules, FailedOpenReportsAndTriesAgainWithTheNextPicture) {
  Rig rig(false);
  rig.fail_open = true;
  rig.args.slot->put(picture(64, 32, T0));
  auto r = rig.result();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.textures);
  EXPECT_EQ(r.encoder, "");
  rig.fail_open = false;
  rig.args.slot->put(picture(64, 32, T0 + 1s));
  EXPECT_TRUE(rig.result().ok);
}

TEST(EncodeThreadRules, MainFramesGoToActiveSubscribersOnly) {
  auto make = [](std::uint64_t id, bool active) {
    return StreamSubscriber{std::make_shared<FrameSlot>(), std::make_shared<FrameNotice>(),
                            std::make_shared<std::atomic<std::uint64_t>>(active ? 1 : 0), id};
  };
  auto on = make(1, true), off = make(2, false);
  {
    std::lock_guard lk(STREAM_SUBSCRIBERS.mu);
    STREAM_SUBSCRIBERS.list = {on, off};
  }
  auto superseded = ENCODE_STATS.superseded.load();
  Rig rig(true);
  rig.args.slot->put(picture(64, 32, T0));
  auto r1 = rig.result();
  EXPECT_TRUE(on.slot->holds_keyframe());
  EXPECT_FALSE(off.slot->holds());
  EXPECT_FALSE(rig.args.frame_slot->holds());  // the thread's own slot is not used
  EXPECT_TRUE(on.notice->wait_for(0ms));
  EXPECT_EQ(VIDEO_RATE.load(), 1234u);

  // A delta meeting the unread keyframe: dropped, and marked as a viewer backlog.
  rig.args.slot->put(picture(64, 32, T0 + 33ms));
  auto r2 = rig.result();
  EXPECT_TRUE(r2.viewer_backlog);
  EXPECT_TRUE(on.slot->holds_keyframe());
  EXPECT_EQ(ENCODE_STATS.superseded.load(), superseded + 1);

  // A keyframe asked for replaces it, and is no backlog.
  rig.args.slot->put(picture(64, 32, T0 + 66ms, true));
  EXPECT_FALSE(rig.result().viewer_backlog);
  {
    std::lock_guard lk(STREAM_SUBSCRIBERS.mu);
    STREAM_SUBSCRIBERS.list.clear();
  }
  (void)r1;
}

TEST(EncodeThreadRules, StopsWithinAWaitWhenTheSlotStaysEmpty) {
  Rig rig(false);
  std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  rig.thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
}
