#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "src/capture/status.hpp"

using namespace capture;
using namespace std::chrono_literals;
namespace pc = platform::capture;

namespace {
const Mono T0 = Mono{} + 100s;
}

TEST(Cursor, DeadBandAndCoalescing) {
  CursorState c(T0 - 1s);
  // The first call always publishes, even hidden.
  set_cursor(c, T0, false, 0, 0, 0, 0, 100, 100);
  EXPECT_EQ(c.version, 1u);

  struct Step {
    Nanos at;
    bool on;
    double x;
    std::int32_t px;
    std::uint32_t w;
    std::uint64_t version;
    bool pending;
  };
  const Step steps[] = {
      {10ms, true, 0.5, 50, 100, 2, false},       // shown at once: 10 ms since the last publication
      {13ms, true, 0.6, 60, 100, 2, true},        // 3 ms later: stored, coalesced
      {14ms, true, 0.6005, 99, 100, 2, true},     // inside the dead band: nothing, not even px
      {15ms, true, 0.6005, 60, 200, 2, true},     // another picture size counts as a change
      {16ms, false, 0, 0, 200, 3, false},         // a hidden pointer goes out at once
  };
  for (const auto& s : steps) {
    set_cursor(c, T0 + s.at, s.on, s.x, s.x, s.px, s.px, s.w, s.w);
    EXPECT_EQ(c.version, s.version) << s.at.count();
    EXPECT_EQ(c.pending, s.pending) << s.at.count();
  }
  set_cursor(c, T0 + 40ms, true, 0.25, 0.25, 25, 25, 100, 100);
  set_cursor(c, T0 + 41ms, true, 0.2505, 0.3, 26, 30, 100, 100);
  EXPECT_EQ(c.px, 26);  // stored while pending
}

TEST(Cursor, ReaderCompletesCoalescedUpdatesAndRepeatsAVisiblePointer) {
  CursorState c(T0 - 1s);
  std::uint64_t sent = 0;
  set_cursor(c, T0, true, 0.1, 0.1, 10, 10, 100, 100);
  auto m = cursor_to_send(c, T0, sent);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->px, 10);
  set_cursor(c, T0 + 3ms, true, 0.2, 0.2, 20, 20, 100, 100);
  EXPECT_FALSE(cursor_to_send(c, T0 + 5ms, sent));  // still coalescing
  m = cursor_to_send(c, T0 + 8ms, sent);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->px, 20);
  EXPECT_FALSE(cursor_to_send(c, T0 + 200ms, sent));
  EXPECT_TRUE(cursor_to_send(c, T0 + 258ms, sent));  // the 250 ms repeat
  EXPECT_FALSE(cursor_to_send(c, T0 + 300ms, sent));
  set_cursor(c, T0 + 400ms, false, 0, 0, 0, 0, 100, 100);
  EXPECT_TRUE(cursor_to_send(c, T0 + 400ms, sent));
  EXPECT_FALSE(cursor_to_send(c, T0 + 2s, sent));  // hidden: sent once
}

#ifndef _WIN32
// Against the stand-in's scripted desktop.
TEST(Cursor, NoteCursorAgainstTheRectangle) {
  pc::standin::reset();
  struct Case {
    pc::Point at;
    std::uint32_t w;
    bool changes;
    bool on;
    double x;
  };
  const Case cases[] = {
      {{1100, 550}, 200, true, true, 0.5},    // inside
      {{1200, 550}, 200, true, false, 0},     // exactly on the right edge counts as outside
      {{999, 550}, 200, true, false, 0},      // left of it
      {{1100, 550}, 0, false, false, 0},      // a picture size of 0 changes nothing
      {{1150, 550}, 100, true, true, 1.0},    // fractions are clamped to 1
  };
  for (const auto& cs : cases) {
    CursorState c(T0 - 1s);
    set_cursor(c, T0, false, 0, 0, 0, 0, 7, 7);
    pc::standin::set_cursor(cs.at);
    note_cursor(c, T0 + 1s, cs.w, 100, 1000, 500, 200, 100);
    EXPECT_EQ(c.version, cs.changes ? 2u : 1u) << cs.at.x;
    if (!cs.changes) continue;
    EXPECT_EQ(c.on, cs.on) << cs.at.x;
    EXPECT_DOUBLE_EQ(c.x, cs.x) << cs.at.x;
  }
  pc::standin::set_cursor(std::nullopt);
  CursorState c(T0 - 1s);
  note_cursor(c, T0, 10, 10, 0, 0, 10, 10);
  EXPECT_EQ(c.version, 0u);  // an unreadable pointer changes nothing
}
#endif

TEST(ScreenStatusRecord, VersionMovesOnlyOnAChange) {
  ScreenStatus s;
  publish_screen(s, "Screen 1 of 1 \u00b7 A", 0, 1, false);
  publish_screen(s, "Screen 1 of 1 \u00b7 A", 0, 1, false);
  EXPECT_EQ(s.version, 1u);
  publish_screen(s, "Screen 1 of 1 \u00b7 B", 0, 1, false);
  EXPECT_EQ(s.version, 2u);
  publish_screen(s, "Screens are off", 0, 0, true);
  EXPECT_EQ(s.version, 3u);
  EXPECT_TRUE(s.off);
}
