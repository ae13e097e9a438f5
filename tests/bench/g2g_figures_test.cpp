#include "bench/g2g_figures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

// A span read every half second; each letter one interval: the size the
// viewer was shown in it ('A' 1280x720, 'B' 848x480), '-' none shown, and a
// pair in brackets such as "(AB)" a change within it. Each interval reads
// 30 frames of 20000 bytes at A and 12000 at B, and one latency of 50 ms at
// A and 70 ms at B. The letter before the bar is the size on screen as the
// span began ('?' not known).
struct Span {
  std::vector<g2g::Tick> ticks;
};
const Size kA{1280, 720}, kB{848, 480};
Span span_of(const std::string& text) {
  Span s;
  auto size = [](char c) { return c == 'A' ? kA : kB; };
  g2g::Tick t0;
  t0.cpu_read = true;
  t0.tasks = {{11, "quillmere-gdi", 0}, {12, "enc", 0}};
  if (text[0] != '?') t0.sizes = {size(text[0])};
  Size current = t0.sizes.empty() ? Size{} : t0.sizes.back();
  s.ticks.push_back(t0);
  for (std::size_t i = 2; i < text.size(); ++i) {
    g2g::Tick t = s.ticks.back();
    // Real ticks come a little early or late.
    const double dt = i % 2 ? 0.499 : 0.501;
    t.t += dt;
    t.sizes.clear();
    t.lat.clear();
    if (text[i] == '(') {
      for (++i; text[i] != ')'; ++i) t.sizes.push_back(size(text[i]));
    } else if (text[i] != '-') {
      t.sizes = {size(text[i])};
    }
    if (!t.sizes.empty()) current = t.sizes.back();
    Size last = current;
    if (!t.sizes.empty()) {
      t.frames += 15;
      t.bytes += 15 * (last == kA ? 20000 : 12000);
      t.lat = {last == kA ? 50.0 : 70.0};
    }
    // The copy thread works twice as hard at A.
    double copy = (last == kA ? 0.4 : 0.2) * dt;
    t.tasks[0].seconds += copy;
    t.tasks[1].seconds += 0.2 * dt;
    t.cpu += copy + 0.2 * dt;
    s.ticks.push_back(t);
  }
  return s;
}

TEST(G2gFigures, ASpanIsCutWhereThePictureChangedSizeAndComparedPerSize) {
  struct Case {
    const char* span;
    int changes;
    double left_out;
    // Seconds counted at A and B (pieces under 2 s not counted), and those
    // too short to count.
    double a, b, short_a, short_b;
    // The size compared at and its bytes a frame, or nothing to compare.
    std::optional<Size> compared;
  } cases[] = {
      // No change: the whole span at one size.
      {"A|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 0, 0, 15, 0, 0, 0, kA},
      // One change inside the span, in an interval of its own: that interval
      // is left out, each side counted at its size.
      {"A|AAAAAAAAAAAAAAAAAA(AB)BBBBBBBBBBB", 1, 0.5, 9, 5.5, 0, 0, kA},
      // A change between two intervals: the first of the new size is left out.
      {"A|AAAAAAAAAAAAAAAAAAAABBBBBBBBBB", 1, 0.5, 10, 4.5, 0, 0, kA},
      // Several changes: down, up and down again; the pieces between are
      // summed per size, and the short ones are not counted.
      {"A|AAAAAAAAAA(AB)BBBBBBB(BA)AAA(AB)BBBBBBBBBB", 3, 1.5, 5, 3.5 + 5, 1.5, 0, kB},
      // A change at the span's start (the settle time ended at B) and at its
      // very end.
      {"B|(BA)AAAAAAAAAAAAAAAAAAAAAAAAAAAA(AB)", 2, 1.0, 14, 0, 0, 0, kA},
      {"B|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1, 0.5, 14.5, 0, 0, 0, kA},
      // Not known at the start: the first size seen opens the span.
      {"?|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 0, 0, 15, 0, 0, 0, kA},
      // An interval that showed nothing keeps the size before it.
      {"A|AAAAAAAAAA--AAAAAAAAAAAAAAAAAA", 0, 0, 15, 0, 0, 0, kA},
      // Too short to compare: it changed every second, or held B for 4.5 s
      // only.
      {"A|AA(AB)B(BA)AA(AB)B(BA)AA(AB)B(BA)AA(AB)B", 7, 3.5, 0, 0, 4.0, 2.0, std::nullopt},
      {"A|AAAA(AB)BBBBBBBBB(BA)AAAA", 2, 1.0, 4, 4.5, 0, 0, std::nullopt},
      {"A|AAAAAAAAA", 0, 0, 4.5, 0, 0, 0, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.span);
    auto s = span_of(c.span);
    auto cut = g2g::cut_span(s.ticks);
    EXPECT_EQ(cut.changes, c.changes);
    EXPECT_NEAR(cut.left_out, c.left_out, 0.02);
    auto sizes = g2g::per_size(s.ticks, cut, gdi);
    auto find = [&](Size z) -> const g2g::AtSize* {
      for (auto& a : sizes)
        if (a.size == z) return &a;
      return nullptr;
    };
    for (auto [z, secs, short_secs] : {std::tuple{kA, c.a, c.short_a}, std::tuple{kB, c.b, c.short_b}}) {
      const g2g::AtSize* a = find(z);
      EXPECT_NEAR(a ? a->seconds : 0, secs, 0.02) << z.text();
      EXPECT_NEAR(a ? a->short_seconds : 0, short_secs, 0.02) << z.text();
      if (!a || a->seconds == 0) continue;
      // Each size's figures hold its own frames only: bytes a frame, the
      // latencies, the frames shown and the CPU.
      EXPECT_DOUBLE_EQ(a->frame_bytes(), z == kA ? 20000 : 12000) << z.text();
      EXPECT_DOUBLE_EQ(double(a->lat.size()), a->frames / 15) << z.text();
      for (double l : a->lat) EXPECT_EQ(l, z == kA ? 50.0 : 70.0) << z.text();
      EXPECT_DOUBLE_EQ(a->shown(), double(a->lat.size()) / a->seconds) << z.text();
      ASSERT_TRUE(a->cpu_read);
      EXPECT_NEAR(a->cpu.copy, z == kA ? 0.4 : 0.2, 1e-9) << z.text();
      EXPECT_NEAR(a->cpu.without_copy(), 0.2, 1e-9) << z.text();
      double summed = 0;
      for (auto& t : a->cpu.threads) summed += t.per_second;
      EXPECT_NEAR(summed, a->cpu.total, 1e-9) << z.text();
    }
    const g2g::AtSize* part = nullptr;
    auto why = g2g::steady_part(sizes, {}, part);
    EXPECT_EQ(!why, c.compared.has_value()) << why.value_or("compared");
    if (c.compared && part) {
      EXPECT_EQ(part->size, *c.compared);
    }
  }
}

TEST(G2gFigures, TheOtherRowIsComparedAtTheSizeGStreamerSent) {
  auto s = span_of("A|AAAAAAAAAAAAAAAAAA(AB)BBBBBBBBBBB");
  auto sizes = g2g::per_size(s.ticks, g2g::cut_span(s.ticks), gdi);
  const g2g::AtSize* part = nullptr;
  EXPECT_FALSE(g2g::steady_part(sizes, kB, part));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size, kB);
  EXPECT_DOUBLE_EQ(part->frame_bytes(), 12000);
  auto why = g2g::steady_part(sizes, Size{640, 360}, part);
  ASSERT_TRUE(why);
  EXPECT_FALSE(part);
  EXPECT_NE(why->find("never showed 640x360"), std::string::npos) << *why;
  // A GStreamer row at B against a host that held B for too short a time.
  auto brief = span_of("A|AAAAAAAAAAAAAAAAAAAAA(AB)BBBBBBB");
  auto bs = g2g::per_size(brief.ticks, g2g::cut_span(brief.ticks), gdi);
  why = g2g::steady_part(bs, kB, part);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("848x480 for 3.5 s only"), std::string::npos) << *why;
}

}  // namespace
