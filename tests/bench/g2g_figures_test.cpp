#include "bench/g2g_figures.hpp"

#include <gtest/gtest.h>

namespace {

using g2g::Size;
using g2g::Task;

bool gdi(const std::string& n) { return n == "quillmere-gdi"; }

TEST(G2gFigures, StatTicksCountFromTheLastParenthesis) {
  // A thread name may hold spaces and ')'; utime 250 and stime 50.
  EXPECT_EQ(g2g::stat_ticks("4242 (src:src) x) S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 9 0 100"), 300);
  EXPECT_EQ(g2g::stat_ticks("4242 (a b) R 1 2 3 4 5 6 7 8 9 10 7 0 0 0"), 7);
  EXPECT_FALSE(g2g::stat_ticks("4242 (short) S 1 2 3"));
  EXPECT_FALSE(g2g::stat_ticks("no parenthesis at all"));
  EXPECT_FALSE(g2g::stat_ticks("1 (x) S 1 2 3 4 5 6 7 8 9 10 1x 2 0 0"));
}

TEST(G2gFigures, WhatIsTakenOffIsTheCopyThreadsCpu) {
  // Over 2 s the process used 2.0 CPU seconds; its copy thread 0.6 of them.
  // A thread that started within the span counts from zero; one that ended
  // is only in the process's figure.
  std::vector<Task> before = {{10, "quillmere.exe", 1.0}, {11, "quillmere-gdi", 3.0}, {12, "quillmere-encod", 5.0},
                              {13, "wine_sechost_se", 0.5}};
  std::vector<Task> after = {{10, "quillmere.exe", 1.1}, {11, "quillmere-gdi", 3.6}, {12, "quillmere-encod", 5.9},
                             {14, "vell-audio", 0.2}};
  auto s = g2g::split_cpu(20.0, 22.0, before, after, 2.0, gdi);
  EXPECT_DOUBLE_EQ(s.total, 1.0);
  EXPECT_DOUBLE_EQ(s.copy, 0.3);
  EXPECT_DOUBLE_EQ(s.without_copy(), 0.7);
  EXPECT_EQ(s.copy_threads(), 1);
  EXPECT_EQ(s.copy_threads_lost, 0);
  ASSERT_EQ(s.threads.size(), 4u);
  EXPECT_DOUBLE_EQ(s.threads[3].per_second, 0.1);

  // Under load the copy's wall time a frame times the frames a second is far
  // more than the CPU it used (the thread waits for the X server and for a
  // core): what is taken off is never more than the process used.
  std::vector<Task> busy_before = {{11, "quillmere-gdi", 3.0}}, busy_after = {{11, "quillmere-gdi", 3.52}};
  auto b = g2g::split_cpu(20.0, 20.5, busy_before, busy_after, 1.0, gdi);
  EXPECT_GE(b.without_copy(), 0.0);
  EXPECT_DOUBLE_EQ(b.copy, 0.52);
  EXPECT_DOUBLE_EQ(b.total, 0.52);
}

TEST(G2gFigures, ACopyThreadThatEndsOrIsReplacedIsNotMistakenForTheOld) {
  // The copier restarted: tid 11 ended, tid 15 of the same name started.
  std::vector<Task> before = {{11, "quillmere-gdi", 3.0}};
  std::vector<Task> after = {{15, "quillmere-gdi", 0.4}};
  auto s = g2g::split_cpu(10.0, 11.0, before, after, 1.0, gdi);
  EXPECT_DOUBLE_EQ(s.copy, 0.4);
  EXPECT_EQ(s.copy_threads_lost, 1);
  EXPECT_DOUBLE_EQ(g2g::split_cpu(10.0, 11.0, before, after, 0.0, gdi).total, 0.0);
}

TEST(G2gFigures, RowsAreSetAgainstEachOtherOnlyAtOneSizeAndLikeBytes) {
  struct Case {
    Size a;
    double a_bytes;
    Size b;
    double b_bytes;
    bool comparable;
  } cases[] = {
      {{1280, 720}, 15000, {1280, 720}, 15000, true},
      {{1280, 720}, 16500, {1280, 720}, 15000, true},   // 10% over
      {{1280, 720}, 13500, {1280, 720}, 15000, true},   // 10% under
      {{1280, 720}, 16800, {1280, 720}, 15000, false},  // 12% over
      {{1280, 720}, 9000, {1280, 720}, 15000, false},
      {{1280, 720}, 15000, {1920, 1080}, 15000, false},  // the host's level against GStreamer's full screen
      {{1280, 720}, 15000, {1280, 800}, 15000, false},
      {{}, 15000, {1280, 720}, 15000, false},
      {{1280, 720}, 0, {1280, 720}, 15000, false},
  };
  for (auto& c : cases) {
    auto why = g2g::not_comparable(c.a, c.a_bytes, c.b, c.b_bytes);
    EXPECT_EQ(!why.has_value(), c.comparable) << c.a.text() << " " << c.a_bytes << " / " << c.b.text() << " "
                                               << c.b_bytes << ": " << why.value_or("comparable");
  }
}

TEST(G2gFigures, TheHoldFollowsBytesAFrameAndTheReportedSize) {
  EXPECT_EQ(g2g::next_hold_kbits(3000, 20000, 15000), 2250);
  EXPECT_EQ(g2g::next_hold_kbits(3000, 0, 15000), 3000);
  EXPECT_EQ(g2g::next_hold_kbits(200, 50000, 1000), 100);
  EXPECT_EQ(g2g::reported_size("Quillmere main picture, last 5 s: desktop 30.0/s; gdi 29.8/s; 1280x720 at 30 fps chosen"),
            (Size{1280, 720}));
  EXPECT_EQ(g2g::reported_size("Quillmere main picture, last 5 s: nothing chosen"), Size{});
}

}  // namespace
