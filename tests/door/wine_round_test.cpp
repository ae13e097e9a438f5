// Under wine with an X display: an agent program's whole round through the
// door, seen by a window of this program, and a person on the X display
// taking the lock away.
#include "tests/door/fixture.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace door_test {
namespace {

struct Seen {
  UINT msg;
  WPARAM w;
};
std::mutex g_mu;
std::vector<Seen> g_seen;

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_CHAR: {
      std::lock_guard lk(g_mu);
      g_seen.push_back({m, w});
      break;
    }
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

bool saw(UINT msg, WPARAM w = 0, bool any_w = false) {
  std::lock_guard lk(g_mu);
  for (auto& s : g_seen)
    if (s.msg == msg && (any_w || s.w == w)) return true;
  return false;
}

template <class F>
bool soon(F f, std::chrono::milliseconds limit = 3s) {
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < limit;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A window of one known colour over the whole screen, in front.
class TestWindow {
 public:
  TestWindow() {
    th_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuillmereDoorTest";
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.hbrBackground = CreateSolidBrush(RGB(0x20, 0x80, 0xC0));
      RegisterClassW(&wc);
      int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
      int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
      hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"door test", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
                              nullptr, wc.hInstance, nullptr);
      SetForegroundWindow(hwnd_);
      SetFocus(hwnd_);
      UpdateWindow(hwnd_);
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

 private:
  std::thread th_;
  std::atomic<bool> ready_{false};
  HWND hwnd_ = nullptr;
};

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

class WineRound : public DoorFixture {
 protected:
  void SetUp() override {
    char buf[64];
    if (GetEnvironmentVariableA("DISPLAY", buf, sizeof buf) == 0) GTEST_SKIP() << "no X display";
    DoorFixture::SetUp();
    input_lock::test_force_healthy(std::nullopt);
    input_lock::start_watch();
    std::lock_guard lk(g_mu);
    g_seen.clear();
  }
};

TEST_F(WineRound, AnAgentProgramsWholeRound) {
  TestWindow win;
  // The picture goes to the encoder as the screen shows it; first this
  // encoder keeps what it was given, then the real one answers.
  struct Picture {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
  };
  auto seen = std::make_shared<Picture>();
  door::Readers readers;
  readers.encode_jpeg = [seen](const platform::capture::Pixels& p, int) {
    seen->w = p.width, seen->h = p.height, seen->px = p.bgra;
    return qm::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  };
  door::set_readers(readers);

  auto a = join("round");
  ASSERT_FALSE(a.id.empty());
  ASSERT_EQ(post("/input-lock", a.json()).body, R"({"ok":true})");
  ASSERT_EQ(post("/move", a.json(R"(,"x":0.5,"y":0.5)")).body, R"({"ok":true})");
  EXPECT_TRUE(soon([] { return saw(WM_MOUSEMOVE, 0, true); })) << "the move did not arrive";
  ASSERT_EQ(post("/click", a.json(R"(,"x":0.5,"y":0.5)")).body, R"({"ok":true})");
  EXPECT_TRUE(soon([] { return saw(WM_LBUTTONDOWN, MK_LBUTTON) && saw(WM_LBUTTONUP, 0, true); }))
      << "the click did not arrive";
  ASSERT_EQ(post("/type", a.json(R"(,"text":"hi\u00e9")")).body, R"({"ok":true})");
  EXPECT_TRUE(soon([] { return saw(WM_CHAR, 'h') && saw(WM_CHAR, 'i') && saw(WM_CHAR, 0xE9); }))
      << "the text did not arrive";
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"here","x":0.5,"y":0.5)")).status, 200u);
  auto shot = get("/screenshot");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot["content-type"], "image/jpeg");
  const auto sw = std::uint32_t(GetSystemMetrics(SM_CXSCREEN)), sh = std::uint32_t(GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(std::make_pair(seen->w, seen->h), door::screenshot_size(sw, sh));
  ASSERT_EQ(seen->px.size(), std::size_t(seen->w) * seen->h * 4);
  // A quarter in from the corner the window's colour shows (B, G, R).
  const std::size_t at = (std::size_t(seen->h / 4) * seen->w + seen->w / 4) * 4;
  EXPECT_NEAR(seen->px[at + 0], 0xC0, 8);
  EXPECT_NEAR(seen->px[at + 1], 0x80, 8);
  EXPECT_NEAR(seen->px[at + 2], 0x20, 8);
  // The agent's cursor is painted at the middle.
  const std::size_t mid = (std::size_t(seen->h / 2) * seen->w + seen->w / 2) * 4;
  EXPECT_FALSE(seen->px[mid] == 0xC0 && seen->px[mid + 1] == 0x80) << "no cursor at the middle";
  // And as the agent gets it: a JPEG of that size from the system's encoder.
  door::set_readers({});
  auto jpeg = get("/screenshot");
  ASSERT_EQ(jpeg.status, 200u) << jpeg.body;
  EXPECT_EQ(jpeg_size(jpeg.body), door::screenshot_size(sw, sh));
  EXPECT_EQ(get("/windows").body.find(R"("title":"door test")"), std::string::npos) << "the host's own window is listed";
  auto monitors = nlohmann::json::parse(get("/monitors").body);
  ASSERT_EQ(monitors["monitors"].size(), 1u);
  EXPECT_EQ(monitors["monitors"][0]["width"], sw);
  EXPECT_EQ(post("/input-lock/release", a.json()).body, R"({"ok":true})");
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})");
  EXPECT_EQ(post("/agents/leave", a.json()).body, R"({"ok":true})");
}

// Another program's window is listed; the host's own are not.
TEST_F(WineRound, TheWindowListShowsOtherProgramsWindows) {
  TestWindow win;
  std::wstring cmd = L"notepad.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  std::string body;
  const bool listed = soon(
      [&] {
        body = get("/windows").body;
        return body.find("Notepad") != std::string::npos;
      },
      20s);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(listed) << body;
  EXPECT_EQ(body.find(R"("title":"door test")"), std::string::npos) << body;
}

TEST_F(WineRound, APersonTakesTheLockAway) {
  TestWindow win;
  auto a = join("person");
  ASSERT_EQ(post("/input-lock", a.json()).body, R"({"ok":true})");
  ASSERT_EQ(post("/move", a.json(R"(,"x":0.3,"y":0.3)")).status, 200u);
  ASSERT_TRUE(person_moves_mouse(200, 200)) << "xdotool did not start";
  EXPECT_TRUE(soon([] { return !input_lock::status().holder; })) << "the person's input did not revoke the lock";
  clock.advance(1s);
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})");
  auto next = post("/input-lock/release", a.json());
  EXPECT_EQ(next.status, 409u);
  EXPECT_EQ(next.body, R"({"error":"That agent does not hold the input lock.","ok":false})");
}

}  // namespace
}  // namespace door_test
