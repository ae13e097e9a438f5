// The end-to-end test's window: one top-most window over the whole primary
// screen in a known colour, which counts left clicks and keeps the characters
// typed into it, and puts a known text on the clipboard. After every event it
// rewrites its report file (argv[1]) as "clicks=<n> x=<x> y=<y> text=<utf-8>".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr COLORREF kColour = RGB(200, 30, 160);
std::wstring g_report;
int g_clicks = 0;
int g_x = -1, g_y = -1;
std::wstring g_text;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void report() {
  std::wstring part = g_report + L".part";
  FILE* f = _wfopen(part.c_str(), L"wb");
  if (!f) return;
  std::fprintf(f, "clicks=%d x=%d y=%d text=%s\n", g_clicks, g_x, g_y, utf8(g_text).c_str());
  std::fclose(f);
  MoveFileExW(part.c_str(), g_report.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void put_clipboard(HWND w, const wchar_t* text) {
  if (!OpenClipboard(w)) return;
  EmptyClipboard();
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  if (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(h), text, bytes);
    GlobalUnlock(h);
    if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
  }
  CloseClipboard();
}

LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_LBUTTONDOWN:
      ++g_clicks;
      g_x = short(LOWORD(lp));
      g_y = short(HIWORD(lp));
      report();
      return 0;
    case WM_CHAR:
      if (wp >= 0x20) g_text.push_back(wchar_t(wp));
      report();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      HBRUSH b = CreateSolidBrush(kColour);
      FillRect(dc, &ps.rcPaint, b);
      DeleteObject(b);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  g_report = argv[1];
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"QuillmereEndToEndWindow";
  RegisterClassW(&wc);
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Quillmere end-to-end", WS_POPUP | WS_VISIBLE, 0, 0, sw,
                           sh, nullptr, nullptr, inst, nullptr);
  if (!w) return 1;
  SetForegroundWindow(w);
  SetFocus(w);
  put_clipboard(w, L"clipboard from the end-to-end window");
  report();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
