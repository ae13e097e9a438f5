#include <gtest/gtest.h>

#include <thread>

#include "src/capture/frames.hpp"

using namespace capture;
using namespace std::chrono_literals;

namespace {

EncodedFrame frame(bool key, std::uint8_t tag) {
  EncodedFrame f;
  f.data = {tag};
  f.keyframe = key;
  return f;
}

}  // namespace

// The delivery rule for one viewer slot: an unread keyframe survives a delta.
TEST(FrameSlot, UnreadKeyframeIsNeverReplacedByADelta) {
  struct Case {
    std::optional<bool> waiting;  // none: empty slot; else its keyframe flag
    bool incoming_key;
    std::uint8_t expect_tag;
    bool held;
  };
  const Case cases[] = {
      {std::nullopt, false, 2, false},
      {false, false, 2, true},
      {false, true, 2, true},
      {true, false, 1, true},
      {true, true, 2, true},
  };
  for (const auto& c : cases) {
    FrameSlot s;
    if (c.waiting) s.deliver(frame(*c.waiting, 1));
    auto d = s.deliver(frame(c.incoming_key, 2));
    EXPECT_EQ(d.held_unread, c.held);
    auto f = s.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[0], c.expect_tag);
    EXPECT_FALSE(s.take());
  }
}

TEST(PictureSlot, ReplacedPictureHandsOnItsKeyframeAndFreshFlags) {
  PictureSlot slot;
  Picture a;
  a.keyframe = true;
  a.fresh = true;
  a.width = 1;
  Picture b;
  b.width = 2;
  EXPECT_FALSE(slot.put(std::move(a)));
  EXPECT_TRUE(slot.put(std::move(b)));
  auto p = slot.take();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 2u);
  EXPECT_TRUE(p->keyframe);
  EXPECT_TRUE(p->fresh);
  EXPECT_FALSE(slot.holds());
}

TEST(PictureSlot, WaitingTakeEndsEarlyOnAPutAndAfterItsLimitOtherwise) {
  PictureSlot slot;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.take_waiting(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    slot.put(Picture{});
  });
  auto p = slot.take_waiting(5s);
  t.join();
  EXPECT_TRUE(p);
}

TEST(ScreenActivity, BusyForUnder160MillisecondsAfterAChange) {
  auto base = std::chrono::steady_clock::time_point{} + 10s;
  ScreenActivity a(base);
  EXPECT_FALSE(a.busy(base));
  a.raise(base + 100ms);
  a.raise(base + 50ms);  // never goes back
  EXPECT_TRUE(a.busy(base + 259ms));
  EXPECT_FALSE(a.busy(base + 260ms));
}

TEST(FrameNotice, NotifyBeforeTheWaitIsKept) {
  FrameNotice n;
  n.notify();
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(1ms));
}
