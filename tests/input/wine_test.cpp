// Under wine with an X display: a window of this program receives what the
// injector sends for real, and the low-level hooks tell a person's input
// (xdotool on the X display) from the host's own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/input/agent.hpp"
#include "src/input/input.hpp"
#include "src/input/input_lock.hpp"

#include <windows.h>

namespace {

using namespace std::chrono_literals;
using R = input_lock::InputLockResult;

struct Seen {
  UINT msg;
  WPARAM w;
  int x, y;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEWHEEL: {
      std::lock_guard lk(g_mu);
      g_seen.push_back({m, w, short(LOWORD(l)), short(HIWORD(l))});
      break;
    }
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

// A window over the whole virtual screen, in front, on a thread of its own.
class TestWindow {
 public:
  TestWindow() {
    th_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuillmereInputTest";
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      RegisterClassW(&wc);
      int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
      int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
      hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input test", WS_POPUP | WS_VISIBLE, x, y, w, h,
                              nullptr, nullptr, wc.hInstance, nullptr);
      SetForegroundWindow(hwnd_);
      SetFocus(hwnd_);
      ready_ = true;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      DestroyWindow(hwnd_);
    });
    while (!ready_) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
  }
  ~TestWindow() {
    PostMessageW(hwnd_, WM_QUIT, 0, 0);
    th_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread th_;
  std::atomic<bool> ready_{false};
  HWND hwnd_ = nullptr;
};

std::vector<Seen> seen() {
  std::lock_guard lk(g_mu);
  return g_seen;
}

template <class F>
bool soon(F f, std::chrono::milliseconds limit = 3s) {
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < limit;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

bool saw(UINT msg, WPARAM w) {
  for (auto& s : seen())
    if (s.msg == msg && s.w == w) return true;
  return false;
}

// A person on the X display: xdotool, run as the Unix program it is.
bool person_moves_mouse(int x, int y) {
  std::wstring cmd = L"/usr/bin/xdotool mousemove " + std::to_wstring(x) + L" " + std::to_wstring(y);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool have_display() {
  char buf[64];
  return GetEnvironmentVariableA("DISPLAY", buf, sizeof buf) > 0;
}

class WineInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display";
    input_lock::test_reset();
    input_lock::start_watch();
    {
      std::lock_guard lk(g_mu);
      g_seen.clear();
    }
  }
};

TEST_F(WineInput, AViewersInputReachesTheWindowInFront) {
  TestWindow win;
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
    ASSERT_EQ(pipe->offer(t), input::InputPipe::Offer::sent);
  EXPECT_TRUE(soon([] { return saw(WM_CHAR, 0xE9); })) << "text did not arrive";
  EXPECT_TRUE(saw(WM_LBUTTONDOWN, MK_LBUTTON));
  EXPECT_TRUE(saw(WM_KEYDOWN, 'A'));
  EXPECT_TRUE(saw(WM_KEYUP, 'A'));
  EXPECT_TRUE(saw(WM_CHAR, 'h'));
  // The press landed where the message said: the middle of the screen.
  int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2, cy = GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2;
  bool at_middle = false, moved = false;
  for (auto& s : seen()) {
    if (s.msg == WM_LBUTTONDOWN) at_middle = std::abs(s.x - cx) <= 2 && std::abs(s.y - cy) <= 2;
    if (s.msg == WM_MOUSEMOVE) moved = true;
  }
  EXPECT_TRUE(at_middle);
  EXPECT_TRUE(moved);
  pipe->close();
  th.join();
}

TEST_F(WineInput, HooksRevokeTheLockForAPersonOnly) {
  TestWindow win;
  ASSERT_EQ(input_lock::take_for_agent("agent"), R::Granted);
  // Injected input carries the marker: the hooks let it pass.
  auto door = input_lock::DoorInjector::create();
  ASSERT_EQ(input_lock::move_locked("agent", *door, 0.3, 0.3), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent", *door, "KeyB", true), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent", *door, "KeyB", false), R::Granted);
  ASSERT_TRUE(soon([] { return saw(WM_KEYUP, 'B'); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(input_lock::holds("agent"));
  EXPECT_EQ(input_lock::test_watch().hook_person, 0u);
  // A person on the X display does not: the hooks see it.
  ASSERT_TRUE(person_moves_mouse(200, 200)) << "xdotool did not start";
  EXPECT_TRUE(soon([] { return input_lock::test_watch().hook_person != 0; }));
  EXPECT_TRUE(soon([] { return input_lock::test_end_reason() == 1; }));
  EXPECT_FALSE(input_lock::holds("agent"));
}

TEST_F(WineInput, ACombinationCutOffByAPersonLeavesNoKeyHeld) {
  TestWindow win;
  bool down_midway = false;
  R r = input_lock::run_locked("website", [&] {
    auto inj = input_lock::new_agent_injector();
    input::inject(inj, input::Key{true, "ControlLeft"});
    input::inject(inj, input::Key{true, "KeyT"});
    soon([] { return saw(WM_KEYDOWN, 'T'); });
    down_midway = (GetAsyncKeyState(VK_LCONTROL) & 0x8000) != 0;
    person_moves_mouse(400, 300);
    soon([] { return input_lock::test_end_reason() == 1; });
    input::inject(inj, input::Key{false, "KeyT"});
    input::inject(inj, input::Key{false, "ControlLeft"});
  });
  EXPECT_EQ(r, R::PersonActive);
  EXPECT_TRUE(down_midway);
  EXPECT_TRUE(soon([] { return (GetAsyncKeyState(VK_LCONTROL) & 0x8000) == 0 && (GetAsyncKeyState('T') & 0x8000) == 0; }))
      << "a key stayed down";
}

}  // namespace
