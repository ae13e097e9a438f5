// The banner's state against the stand-in window: each window is a queue
// served by its own thread, so closing one while the next opens runs as on
// Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/console.hpp"
#include "platform/notices.hpp"
#include "src/ui/banner/banner.hpp"
#include "tests/ui/wait.hpp"

namespace {

using namespace notices_test;
namespace bw = platform::banner_window;

std::size_t open_windows() { return bw::windows().size(); }
std::string title() { return qm::utf16_to_utf8(platform::console_title()); }
const std::string CONTROLLED = "Quillmere \u2014 this computer is being controlled";

// Each test starts with no banner, whatever the one before left.
struct BannerTest : ::testing::Test {
  BannerTest() {
    banner::set_clock(nullptr);
    banner::hide_now();
    banner::set_keep_on_top(false);
  }
};

// A viewer accepted by the link.
void viewer_in() {
  banner::add_controller();
  banner::show();
}

// No window, none opening, none left behind.
bool settled_hidden() {
  return wait_until([] { return open_windows() == 0 && banner::window() == 0 && bw::creations_waiting() == 0; });
}

TEST_F(BannerTest, StaysWhileAViewerRemainsAndGoesWithTheLast) {
  viewer_in();
  viewer_in();
  ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
  EXPECT_EQ(title(), CONTROLLED);
  EXPECT_EQ(open_windows(), 1u);  // the second show only sets the title
  banner::release();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_windows(), 1u);
  banner::release();
  EXPECT_TRUE(settled_hidden());
  EXPECT_EQ(title(), "Quillmere");
  // More releases than shows leave the count at 0.
  banner::release();
  EXPECT_EQ(banner::controllers(), 0u);
  EXPECT_EQ(title(), "Quillmere");
}

TEST_F(BannerTest, PaintsTheViewerLinesAndRepaintsOnChange) {
  std::vector<banner::ViewerLine> lines{{std::nullopt, 0}};
  std::mutex mu;
  banner::set_viewer_source([&] {
    std::lock_guard lk(mu);
    return lines;
  });
  viewer_in();
  ASSERT_TRUE(wait_until([] { return !bw::windows().empty() && bw::windows()[0].paints >= 1; }));
  EXPECT_EQ(qm::utf16_to_utf8(bw::windows()[0].painted), "This computer is being controlled.\nConnecting, encrypted");
  {
    std::lock_guard lk(mu);
    lines[0] = {"Q4", 1};
  }
  banner::repaint();
  EXPECT_TRUE(wait_until([] {
    auto w = bw::windows();
    return !w.empty() && qm::utf16_to_utf8(w[0].painted).ends_with("Direct connection, encrypted. Session code Q4");
  }));
  banner::hide_now();
  EXPECT_TRUE(settled_hidden());
  banner::set_viewer_source({});
}

TEST_F(BannerTest, AControlCallKeepsItUntilItsDeadlineThenTheWatchdogHidesIt) {
  qm::ManualClock clock;
  banner::set_clock(&clock);
  auto now = [&] { return clock.wall_ms(); };
  // A viewer, then a control call while it is connected.
  viewer_in();
  banner::set_hide_deadline(now() + 20000);
  banner::show();
  ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
  banner::release();  // the viewer goes; the deadline is ahead
  banner::watchdog_step();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_windows(), 1u);
  clock.set_wall(clock.wall() + std::chrono::milliseconds(19999));
  banner::watchdog_step();
  EXPECT_NE(banner::window(), 0u);
  clock.set_wall(clock.wall() + 1ms);
  banner::start_watchdog();  // its own thread, once a second
  banner::start_watchdog();
  EXPECT_TRUE(wait_until([] { return open_windows() == 0; }, 3s));
  EXPECT_EQ(title(), "Quillmere");
  banner::set_clock(nullptr);
}

TEST_F(BannerTest, TheLastReleaseWhileTheWindowIsBeingMadeStillHidesIt) {
  bw::hold_creation(true);
  viewer_in();
  ASSERT_TRUE(wait_until([] { return bw::creations_waiting() == 1; }));
  banner::release();  // no window yet to close
  viewer_in();        // and back, while the same window is still being made
  banner::release();
  bw::hold_creation(false);
  EXPECT_TRUE(settled_hidden());

  // A controller that arrives while it is being made keeps it.
  bw::hold_creation(true);
  viewer_in();
  ASSERT_TRUE(wait_until([] { return bw::creations_waiting() == 1; }));
  banner::release();
  viewer_in();
  bw::hold_creation(false);
  ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_windows(), 1u);
  banner::release();
  EXPECT_TRUE(settled_hidden());
}

TEST_F(BannerTest, ShowsAndReleasesFromManyThreadsEndWithTheRightWindow) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([i] {
        for (int k = 0; k < 10; ++k) {
          viewer_in();
          if ((i + k) % 3 == 0) std::this_thread::yield();
          banner::release();
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(banner::controllers(), 0u);
    ASSERT_TRUE(settled_hidden()) << "round " << round << ": " << open_windows() << " windows left";
    // Ending with one controller leaves exactly its window.
    viewer_in();
    ASSERT_TRUE(wait_until([] { return banner::window() != 0 && open_windows() == 1; }));
    auto w = bw::windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].handle, banner::window());
    banner::hide_now();
    ASSERT_TRUE(settled_hidden());
  }
}

TEST_F(BannerTest, ANewBannerOpensWhileTheOldOneIsStillClosing) {
  for (int i = 0; i < 50; ++i) {
    viewer_in();
    ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
    auto old = banner::window();
    banner::hide_now();
    viewer_in();
    ASSERT_TRUE(wait_until([&] { return banner::window() != 0 && banner::window() != old && open_windows() == 1; }));
    banner::hide_now();
    ASSERT_TRUE(settled_hidden());
  }
}

TEST_F(BannerTest, KeepOnTopAppliesToTheNextWindowAndMovesAnOpenOne) {
  banner::set_keep_on_top(false);
  viewer_in();
  ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
  EXPECT_FALSE(bw::windows()[0].topmost);
  banner::set_keep_on_top(true);
  EXPECT_TRUE(wait_until([] { return bw::windows().size() == 1 && bw::windows()[0].topmost; }));
  banner::hide_now();
  ASSERT_TRUE(settled_hidden());
  viewer_in();
  ASSERT_TRUE(wait_until([] { return banner::window() != 0; }));
  EXPECT_TRUE(bw::windows()[0].topmost);
  banner::hide_now();
  EXPECT_TRUE(settled_hidden());
}

TEST_F(BannerTest, AFailedWindowLetsTheNextShowTryAgain) {
  bw::fail_creation(true);
  viewer_in();
  ASSERT_TRUE(wait_until([] { return bw::creations_waiting() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(banner::window(), 0u);
  bw::fail_creation(false);
  EXPECT_TRUE(wait_until([] {
    banner::show();
    return banner::window() != 0;
  }));
  banner::hide_now();
  EXPECT_TRUE(settled_hidden());
}

}  // namespace
