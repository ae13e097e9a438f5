#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/notices.hpp"
#include "src/ui/banner/banner.hpp"

namespace {

using banner::ViewerLine;
namespace ti = platform::tray_icon;

std::string text(const std::vector<ViewerLine>& v) { return qm::utf16_to_utf8(banner::compose_text(v)); }

TEST(BannerText, ListsUpToThreeSessionsThenCountsTheOthers) {
  const std::string head = "This computer is being controlled.";
  EXPECT_EQ(text({}), head);
  EXPECT_EQ(text({{std::nullopt, 0}}), head + "\nConnecting, encrypted");
  EXPECT_EQ(text({{"K7P2", 1}, {std::nullopt, 2}, {"AB", 9}}),
            head + "\nDirect connection, encrypted. Session code K7P2\nThrough the relay, encrypted\nConnecting, "
                   "encrypted. Session code AB");
  EXPECT_EQ(text({{"A", 1}, {"B", 1}, {"C", 2}, {std::nullopt, 1}}),
            head + "\n2 more viewer sessions\nThrough the relay, encrypted. Session code C\nDirect connection, encrypted");
  std::vector<ViewerLine> ten(10, ViewerLine{std::nullopt, 1});
  ten.back().label = "LAST";
  auto t = text(ten);
  EXPECT_NE(t.find("\n8 more viewer sessions\n"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 4), "LAST");
}

TEST(TrayWindow, EachMessageHasOneMeaning) {
  const unsigned created = 0xC055;
  struct Case {
    unsigned msg;
    std::uint64_t w;
    std::int64_t l;
    ti::Step step;
  } cases[] = {
      {ti::CALLBACK_MESSAGE, 0, 515, ti::Step::send_open},   // double click
      {ti::CALLBACK_MESSAGE, 0, 514, ti::Step::nothing},     // a single click's release
      {ti::CALLBACK_MESSAGE, 0, 513, ti::Step::nothing},
      {ti::CALLBACK_MESSAGE, 0, 517, ti::Step::show_menu},   // right button up
      {ti::CALLBACK_MESSAGE, 0, 516, ti::Step::nothing},     // right button down
      {ti::MSG_COMMAND, 1, 0, ti::Step::send_open},
      {ti::MSG_COMMAND, 2, 0, ti::Step::send_toggle},
      {ti::MSG_COMMAND, 0x10003, 0, ti::Step::send_quit},    // only the low 16 bits count
      {ti::MSG_COMMAND, 4, 0, ti::Step::nothing},
      {ti::MSG_DESTROY, 0, 0, ti::Step::stop},
      {created, 0, 0, ti::Step::re_add_icon},
      {0x000F, 0, 0, ti::Step::pass_on},                     // WM_PAINT
      {ti::MSG_QUERY_END_SESSION, 0, 0, ti::Step::session_ending},           // shut-down
      {ti::MSG_QUERY_END_SESSION, 0, 0x80000000, ti::Step::session_ending},  // log-off
      {ti::MSG_END_SESSION, 1, 0x80000000, ti::Step::session_ending},
      {ti::MSG_END_SESSION, 0, 0, ti::Step::session_goes_on},                // the end was called off
  };
  for (const auto& c : cases) EXPECT_EQ(ti::decide(c.msg, c.w, c.l, created), c.step) << c.msg << " " << c.l;
  // Before "TaskbarCreated" is registered, message 0 is not mistaken for it.
  EXPECT_EQ(ti::decide(0, 0, 0, 0), ti::Step::pass_on);
}

TEST(TrayWindow, TooltipAndMenuFollowSharing) {
  EXPECT_EQ(qm::utf16_to_utf8(ti::tooltip(true)), "Quillmere \u2014 sharing on");
  EXPECT_EQ(qm::utf16_to_utf8(ti::tooltip(false)), "Quillmere \u2014 sharing off");
  auto on = ti::menu_items(true);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[0], (ti::MenuItem{1, u"Open Quillmere"}));
  EXPECT_EQ(on[1], (ti::MenuItem{2, u"Sharing: on"}));
  EXPECT_EQ(on[2], (ti::MenuItem{3, u"Quit"}));
  EXPECT_EQ(ti::menu_items(false)[1].text, u"Sharing: off");
}

}  // namespace
