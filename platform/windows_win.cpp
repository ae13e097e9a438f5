#include <windows.h>
#include <dwmapi.h>

#include "platform/detail/win_error.hpp"
#include "platform/windows.hpp"
#include "platform/wide.hpp"

namespace platform::windows {

namespace {
HWND hw(WindowId w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
Box box(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }
RECT rect(const Box& b) { return RECT{b.left, b.top, b.right, b.bottom}; }
std::optional<Box> work_of(HMONITOR m) {
  if (!m) return std::nullopt;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(m, &mi)) return std::nullopt;
  return box(mi.rcWork);
}
using platform::detail::system_message;
}  // namespace

void show(WindowId w, int command) { ShowWindow(hw(w), command); }
bool is_iconic(WindowId w) { return IsIconic(hw(w)) != FALSE; }
bool is_zoomed(WindowId w) { return IsZoomed(hw(w)) != FALSE; }

Owner owner(WindowId w) {
  DWORD pid = 0;
  DWORD tid = GetWindowThreadProcessId(hw(w), &pid);
  return Owner{tid, pid};
}

std::uint32_t current_thread() { return GetCurrentThreadId(); }
bool attach_input(std::uint32_t from, std::uint32_t to, bool attach) {
  return AttachThreadInput(from, to, attach ? TRUE : FALSE) != FALSE;
}
bool bring_to_top(WindowId w) { return BringWindowToTop(hw(w)) != FALSE; }
bool set_foreground(WindowId w) { return SetForegroundWindow(hw(w)) != FALSE; }

qm::Result<void> place(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  if (SetWindowPos(hw(w), nullptr, x, y, width, height, SWP_NOACTIVATE | SWP_NOZORDER)) return qm::ok();
  return qm::fail(system_message(GetLastError()));
}

bool post_close(WindowId w) { return PostMessageW(hw(w), WM_CLOSE, 0, 0) != FALSE; }

std::optional<Box> window_rect(WindowId w) {
  RECT r;
  if (!GetWindowRect(hw(w), &r)) return std::nullopt;
  return box(r);
}

std::optional<Box> visible_frame(WindowId w) {
  RECT r;
  if (FAILED(DwmGetWindowAttribute(hw(w), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) return std::nullopt;
  return box(r);
}

std::optional<Box> work_area_near(WindowId w) { return work_of(MonitorFromWindow(hw(w), MONITOR_DEFAULTTONEAREST)); }
std::optional<Box> work_area_near(const Box& b) {
  RECT r = rect(b);
  return work_of(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST));
}
bool any_monitor_touches(const Box& b) {
  RECT r = rect(b);
  return MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
}

std::optional<std::u16string> process_image(std::uint32_t pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return std::nullopt;
  wchar_t buf[260];
  DWORD n = 260;
  BOOL ok = QueryFullProcessImageNameW(p, 0, buf, &n);
  CloseHandle(p);
  if (!ok) return std::nullopt;
  return from_wide(std::wstring_view(buf, n));
}

std::optional<std::uint8_t> process_elevation(std::uint32_t pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return std::nullopt;
  std::uint8_t r = 2;
  HANDLE tok = nullptr;
  if (OpenProcessToken(p, TOKEN_QUERY, &tok)) {
    DWORD value = 0, len = 0;
    r = GetTokenInformation(tok, TokenElevation, &value, sizeof value, &len) ? (value == 0 ? 1 : 0) : 3;
    CloseHandle(tok);
  }
  CloseHandle(p);
  return r;
}

}  // namespace platform::windows
