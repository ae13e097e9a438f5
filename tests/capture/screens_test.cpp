#include <gtest/gtest.h>

#include "src/capture/screens.hpp"

using namespace platform::capture;

namespace {

GdiMonitor mon(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::u16string dev = u"\\\\.\\DISPLAY1") {
  return GdiMonitor{true, dev, Box{x, y, x + w, y + h}};
}
OutputDesc out(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::u16string dev = u"\\\\.\\DISPLAY1") {
  return OutputDesc{true, dev, Box{x, y, x + w, y + h}, true};
}

}  // namespace

TEST(Screens, MatchingDedupAndOrder) {
  struct Case {
    const char* name;
    DisplayView view;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"duplicated display gives one screen", {{mon(0, 0, 1920, 1080), mon(0, 0, 1920, 1080)}, true, {{true, false, {out(0, 0, 1920, 1080)}}}},
       {"0:0:0,0,1920x1080"}},
      {"1.25 scale pairs with its output", {{mon(0, 0, 1536, 864)}, true, {{true, false, {out(0, 0, 1920, 1080)}}}},
       {"0:0:0,0,1920x1080"}},
      {"unlisted ratio stays unmatched", {{mon(0, 0, 1920, 1080)}, true, {{true, false, {out(0, 0, 2560, 1600)}}}},
       {"4294967295:4294967295:0,0,1920x1080"}},
      {"top first, then left", {{mon(0, 0, 1920, 1080), mon(-1920, 0, 1920, 1080), mon(0, -1080, 1920, 1080)}, false, {}},
       {"4294967295:4294967295:0,-1080,1920x1080", "4294967295:4294967295:-1920,0,1920x1080",
        "4294967295:4294967295:0,0,1920x1080"}},
      {"same corner keeps enumeration order", {{mon(0, 0, 800, 600), mon(0, 0, 1024, 768)}, false, {}},
       {"4294967295:4294967295:0,0,800x600", "4294967295:4294967295:0,0,1024x768"}},
      {"a taken output is never matched again by scale",
       {{mon(0, 0, 1920, 1080), mon(0, 0, 1536, 864)}, true, {{true, false, {out(0, 0, 1920, 1080)}}}},
       {"0:0:0,0,1920x1080", "4294967295:4294967295:0,0,1536x864"}},
      {"no GDI monitor: the outputs become screens",
       {{}, true, {{true, false, {out(0, 0, 1920, 1080)}}, {false, false, {out(1920, 0, 1280, 1024)}}}},
       {"0:0:0,0,1920x1080", "1:0:1920,0,1280x1024"}},
      {"software adapters and detached outputs are skipped",
       {{mon(0, 0, 1920, 1080), mon(1920, 0, 1920, 1080)},
        true,
        {{true, true, {out(0, 0, 1920, 1080)}}, {true, false, {OutputDesc{true, u"x", Box{1920, 0, 3840, 1080}, false}}}}},
       {"4294967295:4294967295:0,0,1920x1080", "4294967295:4294967295:1920,0,1920x1080"}},
      {"failed monitor reads and empty rectangles drop out",
       {{GdiMonitor{false, u"", Box{0, 0, 10, 10}}, mon(5, 5, 0, 100), mon(0, 0, 640, 480)}, false, {}},
       {"4294967295:4294967295:0,0,640x480"}},
  };
  for (const auto& c : cases) {
    auto got = screens::build(c.view);
    std::vector<std::string> ids;
    for (const auto& s : got) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(Screens, LabelsAndDeviceNames) {
  DisplayView v{{mon(0, 0, 1920, 1080), mon(-1920, 0, 1920, 1080, u"\\\\.\\DISPLAY2")}, false, {}};
  auto s = screens::build(v);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].label, "Screen 1 of 2 \u00b7 DISPLAY2");
  EXPECT_EQ(s[1].label, "Screen 2 of 2 \u00b7 DISPLAY1");
  EXPECT_TRUE(s[0].no_output);
  EXPECT_EQ(s[0].adapter, 0u);

  std::u16string padded(32, u'\0');
  padded.replace(0, 4, u"ab\\c");
  EXPECT_EQ(screens::device_name(padded), "ab\\c");
  EXPECT_EQ(screens::device_name(std::u16string(32, u'\0')), "Display");
  EXPECT_EQ(screens::device_name(u"\xD800x"), "\uFFFDx");
  EXPECT_EQ(screens::label_part("\\\\.\\DISPLAY1"), "DISPLAY1");
  EXPECT_EQ(screens::label_part("Display"), "Display");
}

#ifndef _WIN32
// Against the stand-in's scripted desktop.
TEST(Screens, FirstScreenAndCursor) {
  standin::reset();
  EXPECT_EQ(screens::first_screen_and_cursor().width, 0u);
  standin::set_displays({{mon(0, 0, 1920, 1080), mon(1920, 0, 1280, 1024)}, true, {}});
  standin::set_cursor(Point{2000, 50});
  auto f = screens::first_screen_and_cursor();
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.cursor_x, 2000);
  EXPECT_EQ(f.cursor_y, 50);
  standin::set_cursor(std::nullopt);
  EXPECT_EQ(screens::first_screen_and_cursor().cursor_x, 0);
  standin::reset();
}
#endif
