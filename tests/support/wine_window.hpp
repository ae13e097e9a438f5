#pragma once
// Windows test kit (under wine with an X display): a window of this program
// in front over the whole virtual screen that records the input messages the
// system gives it, a person on the X display (xdotool), and a program started
// for a test and ended with it.
// A file that also includes the runtime's headers includes them first: they
// bring winsock2.h, which must come before windows.h.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wine_window {

// One input message as the window procedure got it; x and y are the client
// coordinates of the mouse messages that carry them.
struct Seen {
  UINT msg = 0;
  WPARAM w = 0;
  int x = 0, y = 0;
};

struct Area {
  int left = 0, top = 0, width = 0, height = 0;
};

inline Area virtual_screen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// Topmost, focused, on a thread of its own, painted in one known colour
// (tests read it back from the screen). The title tells it apart in window
// lists.
class FrontWindow {
 public:
  explicit FrontWindow(std::wstring title, COLORREF colour = RGB(0xFF, 0xFF, 0xFF))
      : title_(std::move(title)), class_name_(L"QuillmereTest " + title_) {
    using namespace std::chrono_literals;
    th_ = std::thread([this, colour] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = class_name_.c_str();
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.hbrBackground = CreateSolidBrush(colour);
      RegisterClassW(&wc);
      hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, title_.c_str(), WS_POPUP | WS_VISIBLE, area_.left,
                              area_.top, area_.width, area_.height, nullptr, nullptr, wc.hInstance, this);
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
      // The next window of this title registers its own colour.
      UnregisterClassW(wc.lpszClassName, wc.hInstance);
      DeleteObject(wc.hbrBackground);
    });
    while (!ready_) std::this_thread::sleep_for(5ms);
    // The system takes a moment to make it the front window.
    std::this_thread::sleep_for(300ms);
  }
  ~FrontWindow() {
    PostMessageW(hwnd_, WM_QUIT, 0, 0);
    th_.join();
  }
  FrontWindow(const FrontWindow&) = delete;
  FrontWindow& operator=(const FrontWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  Area area() const { return area_; }

  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Whether `msg` came, with this wparam when one is given.
  bool saw(UINT msg, std::optional<WPARAM> w = std::nullopt) const {
    std::lock_guard lk(mu_);
    for (auto& s : seen_)
      if (s.msg == msg && (!w || s.w == *w)) return true;
    return false;
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    switch (m) {
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_MOUSEWHEEL:
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_CHAR:
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
      case WM_SYSCHAR:
        if (auto* self = reinterpret_cast<FrontWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA))) {
          std::lock_guard lk(self->mu_);
          self->seen_.push_back({m, w, short(LOWORD(l)), short(HIWORD(l))});
        }
        break;
      default: break;
    }
    return DefWindowProcW(h, m, w, l);
  }

  std::wstring title_;
  std::wstring class_name_;
  Area area_ = virtual_screen();
  std::thread th_;
  std::atomic<bool> ready_{false};
  HWND hwnd_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

inline bool have_display() {
  char buf[64];
  return GetEnvironmentVariableA("DISPLAY", buf, sizeof buf) > 0;
}

// A person on the X display: xdotool, run as the Unix program it is.
inline bool person_moves_mouse(int x, int y) {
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

// A program started for a test (Notepad unless told), ended with it.
class Program {
 public:
  explicit Program(std::wstring cmd = L"notepad.exe") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != FALSE;
  }
  ~Program() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }
  HANDLE process() const { return pi_.hProcess; }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

}  // namespace wine_window
