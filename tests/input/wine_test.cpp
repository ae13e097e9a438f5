// Under wine with an X display: a window of this program receives what the
// injector sends for real, and the low-level hooks tell a person's input
// (xdotool on the X display) from the host's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/input/agent.hpp"
#include "src/input/input.hpp"
#include "src/input/input_lock.hpp"
#include "tests/support/waits.hpp"
#include "tests/support/wine_window.hpp"

namespace {

using namespace std::chrono_literals;
using R = input_lock::InputLockResult;

using test_support::wait_until;
using wine_window::person_moves_mouse;

class WineInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_window::have_display()) GTEST_SKIP() << "no X display";
    input_lock::test_reset();
    input_lock::start_watch();
  }
};

TEST_F(WineInput, AViewersInputReachesTheWindowInFront) {
  wine_window::FrontWindow win(L"input test");
  auto pipe = std::make_shared<input::InputPipe>();
  auto area = std::make_shared<input::PictureArea>(input::Rect{
      GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN), GetSystemMetrics(SM_CXVIRTUALSCREEN),
      GetSystemMetrics(SM_CYVIRTUALSCREEN)});
  auto started = input::start_input_thread(pipe, input::InputInjector(area));
  ASSERT_TRUE(started);
  auto th = std::move(*started);
  for (const char* t : {R"({"t":"move","x":0.25,"y":0.5})", R"({"t":"move","x":0.5,"y":0.5})",
                        R"({"t":"down","x":0.5,"y":0.5,"b":0})", R"({"t":"up","x":0.5,"y":0.5,"b":0})",
                        R"({"t":"key","code":"KeyA","down":true})", R"({"t":"key","code":"KeyA","down":false})",
                        R"({"t":"text","s":"h\u00e9"})"})
    ASSERT_EQ(pipe->offer(*input::read_input_msg(t)), input::InputPipe::Offer::sent);
  EXPECT_TRUE(wait_until([&] { return win.saw(WM_CHAR, 0xE9); })) << "text did not arrive";
  EXPECT_TRUE(win.saw(WM_LBUTTONDOWN, MK_LBUTTON));
  EXPECT_TRUE(win.saw(WM_KEYDOWN, 'A'));
  EXPECT_TRUE(win.saw(WM_KEYUP, 'A'));
  EXPECT_TRUE(win.saw(WM_CHAR, 'h'));
  // The press landed where the message said: the middle of the screen.
  int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2, cy = GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2;
  bool at_middle = false, moved = false;
  for (auto& s : win.seen()) {
    if (s.msg == WM_LBUTTONDOWN) at_middle = std::abs(s.x - cx) <= 2 && std::abs(s.y - cy) <= 2;
    if (s.msg == WM_MOUSEMOVE) moved = true;
  }
  EXPECT_TRUE(at_middle);
  EXPECT_TRUE(moved);
  pipe->close();
  th.join();
}

TEST_F(WineInput, HooksRevokeTheLockForAPersonOnly) {
  wine_window::FrontWindow win(L"input test");
  ASSERT_EQ(input_lock::take_for_agent("agent"), R::Granted);
  // Injected input carries the marker: the hooks let it pass.
  auto door = input_lock::DoorInjector::create();
  ASSERT_EQ(input_lock::move_locked("agent", *door, 0.3, 0.3), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent", *door, "KeyB", true), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent", *door, "KeyB", false), R::Granted);
  ASSERT_TRUE(wait_until([&] { return win.saw(WM_KEYUP, 'B'); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(input_lock::holds("agent"));
  EXPECT_EQ(input_lock::test_watch().hook_person, 0u);
  // A person on the X display does not: the hooks see it.
  ASSERT_TRUE(person_moves_mouse(200, 200)) << "xdotool did not start";
  EXPECT_TRUE(wait_until([&] { return input_lock::test_watch().hook_person != 0; }));
  EXPECT_TRUE(wait_until([&] { return input_lock::test_end_reason() == 1; }));
  EXPECT_FALSE(input_lock::holds("agent"));
}

TEST_F(WineInput, ACombinationCutOffByAPersonLeavesNoKeyHeld) {
  wine_window::FrontWindow win(L"input test");
  bool down_midway = false;
  R r = input_lock::run_locked("website", [&] {
    auto inj = input_lock::new_agent_injector();
    input::inject(inj, input::Key{true, "ControlLeft"});
    input::inject(inj, input::Key{true, "KeyT"});
    wait_until([&] { return win.saw(WM_KEYDOWN, 'T'); });
    down_midway = (GetAsyncKeyState(VK_LCONTROL) & 0x8000) != 0;
    person_moves_mouse(400, 300);
    wait_until([&] { return input_lock::test_end_reason() == 1; });
    input::inject(inj, input::Key{false, "KeyT"});
    input::inject(inj, input::Key{false, "ControlLeft"});
  });
  EXPECT_EQ(r, R::PersonActive);
  EXPECT_TRUE(down_midway);
  EXPECT_TRUE(wait_until([&] { return (GetAsyncKeyState(VK_LCONTROL) & 0x8000) == 0 && (GetAsyncKeyState('T') & 0x8000) == 0; }))
      << "a key stayed down";
}

TEST_F(WineInput, AViewerWhoLeavesLeavesNoKeyOrButtonHeld) {
  wine_window::FrontWindow win(L"input test");
  auto pipe = std::make_shared<input::InputPipe>();
  auto started = input::start_input_thread(pipe, input::InputInjector(std::make_shared<input::PictureArea>()));
  ASSERT_TRUE(started);
  auto th = std::move(*started);
  // The press on the window first. It takes the keyboard focus, and the X
  // server then tells wine which keys it holds (none): keys pressed before
  // that settles would be let go by wine itself.
  ASSERT_EQ(pipe->offer(input::Down{0.5, 0.5, 0}), input::InputPipe::Offer::sent);
  EXPECT_TRUE(wait_until([&] { return win.saw(WM_LBUTTONDOWN); }));
  std::this_thread::sleep_for(1s);
  for (const char* code : {"ControlRight", "AltRight", "ShiftLeft", "ArrowLeft"})
    EXPECT_EQ(pipe->offer(input::Key{true, code}), input::InputPipe::Offer::sent);
  const int keys[] = {VK_CONTROL, VK_MENU, VK_SHIFT, VK_RCONTROL, VK_RMENU, VK_LSHIFT, VK_LEFT, VK_LBUTTON};
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  EXPECT_TRUE(wait_until([&] { return std::all_of(std::begin(keys), std::end(keys), down); })) << "the presses did not land";
  // The viewer leaves: the thread's end lets go of everything it pressed.
  pipe->stop();
  pipe->close();
  th.join();
  for (int vk : keys) EXPECT_TRUE(wait_until([&] { return !down(vk); })) << "still held: " << vk;
}

}  // namespace
