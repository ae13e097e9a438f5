#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "base/text.hpp"
#include "platform/notices.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

constexpr wchar_t TRAY_CLASS[] = L"QuillmereTray";
constexpr wchar_t BANNER_CLASS[] = L"QuillmereBanner";
constexpr wchar_t BOX_CLASS[] = L"#32770";
constexpr wchar_t BOX_TITLE[] = L"Quillmere connection request";

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string w = n && buf ? from_wide(std::wstring_view(buf, n)) : u"";
  if (buf) LocalFree(buf);
  std::string s = qm::utf16_to_utf8(w);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = "error " + std::to_string(code);
  return s;
}

bool same_text(HWND h, const wchar_t* want, bool class_name) {
  wchar_t buf[64] = {};
  int n = class_name ? GetClassNameW(h, buf, 64) : GetWindowTextW(h, buf, 64);
  return n > 0 && std::wstring_view(buf, static_cast<std::size_t>(n)) == want;
}

bool own_process(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid == GetCurrentProcessId();
}

// ---- tray ----
std::atomic<HWND> g_tray{nullptr};
UINT g_taskbar_created = 0;
HICON g_icon = nullptr;
const tray_icon::Hooks* g_tray_hooks = nullptr;

#ifdef QM_TEST_HOOKS
std::mutex g_rec_mu;
tray_icon::Record g_rec;
#define QM_RECORD(...)                  \
  do {                                  \
    std::lock_guard rec_lk_(g_rec_mu);  \
    __VA_ARGS__;                        \
  } while (0)
#else
#define QM_RECORD(...) \
  do {                 \
  } while (0)
#endif

static_assert(sizeof(NOTIFYICONDATAW) == 976);

void copy_tip(NOTIFYICONDATAW& d, bool sharing) {
  std::u16string tip = tray_icon::tooltip(sharing);
  std::size_t n = std::min<std::size_t>(tip.size(), 127);
  for (std::size_t i = 0; i < n; ++i) d.szTip[i] = static_cast<wchar_t>(tip[i]);
  d.szTip[n] = 0;
}

void add_icon(HWND h) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = tray_icon::CALLBACK_MESSAGE;
  d.hIcon = g_icon;
  bool sharing = g_tray_hooks && g_tray_hooks->sharing();
  copy_tip(d, sharing);
  BOOL ok = Shell_NotifyIconW(NIM_ADD, &d);
  (void)ok;
  QM_RECORD(++g_rec.adds; g_rec.last_add_ok = ok != FALSE; g_rec.shown = ok != FALSE;
            g_rec.tip = tray_icon::tooltip(sharing));
}

void show_menu(HWND h) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  auto items = tray_icon::menu_items(g_tray_hooks->sharing());
  for (const auto& it : items) {
    std::wstring t = to_wide(it.text);
    AppendMenuW(menu, MF_STRING, it.id, t.c_str());
  }
  QM_RECORD(g_rec.menus.push_back(items));
  POINT pt{0, 0};
  if (!GetCursorPos(&pt)) pt = {0, 0};
  SetForegroundWindow(h);
  // The choice comes back as WM_COMMAND.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, pt.x, pt.y, 0, h, nullptr);
  PostMessageW(h, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

LRESULT CALLBACK tray_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (tray_icon::decide(m, w, l, g_taskbar_created)) {
    case tray_icon::Step::re_add_icon: add_icon(h); return 0;
    case tray_icon::Step::stop: PostQuitMessage(0); return 0;
    case tray_icon::Step::send_open: g_tray_hooks->command(0); return 0;
    case tray_icon::Step::send_toggle: g_tray_hooks->command(1); return 0;
    case tray_icon::Step::send_quit:
      g_tray_hooks->command(2);
      PostQuitMessage(0);
      return 0;
    case tray_icon::Step::show_menu: show_menu(h); return 0;
    case tray_icon::Step::session_ending:
      if (g_tray_hooks->session_ending) g_tray_hooks->session_ending();
      // The session may end as far as this program is concerned.
      return m == WM_QUERYENDSESSION ? TRUE : 0;
    case tray_icon::Step::session_goes_on:
      if (g_tray_hooks->session_goes_on) g_tray_hooks->session_goes_on();
      return 0;
    case tray_icon::Step::nothing: return 0;
    case tray_icon::Step::pass_on: break;
  }
  return DefWindowProcW(h, m, w, l);
}

// ---- banner ----
std::mutex g_class_mu;
bool g_class_registered = false;
std::atomic<HBRUSH> g_brush{nullptr};

HBRUSH shared_brush() {
  HBRUSH b = g_brush.load();
  if (b) return b;
  HBRUSH mine = CreateSolidBrush(RGB(28, 22, 16));
  if (!mine) return nullptr;
  HBRUSH expected = nullptr;
  if (g_brush.compare_exchange_strong(expected, mine)) return mine;
  DeleteObject(mine);
  return expected;
}

struct BannerWindow {
  const banner_window::Hooks* hooks = nullptr;
  HFONT font = nullptr;  // scaled to the DPI; none at 96 (the stock font)
  int margin = 8;
};

void paint_banner(HWND h, BannerWindow& bw) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT client;
  GetClientRect(h, &client);
  if (HBRUSH b = shared_brush()) FillRect(dc, &client, b);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(244, 241, 234));
  HGDIOBJ old = SelectObject(dc, bw.font ? static_cast<HGDIOBJ>(bw.font) : GetStockObject(DEFAULT_GUI_FONT));
  std::wstring text = to_wide(bw.hooks->text());
  RECT measure{client.left + bw.margin, 0, client.right - bw.margin, 0};
  DrawTextW(dc, text.c_str(), -1, &measure, DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
  int offset = ((client.bottom - client.top) - (measure.bottom - measure.top)) / 2;
  int top = offset >= 1 ? client.top + offset : client.top;
  RECT draw{client.left + bw.margin, top, client.right - bw.margin, client.bottom};
  DrawTextW(dc, text.c_str(), -1, &draw, DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
  SelectObject(dc, old);
  EndPaint(h, &ps);
}

LRESULT CALLBACK banner_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(h, m, w, l);
  }
  auto* bw = reinterpret_cast<BannerWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (m) {
    case WM_CLOSE: DestroyWindow(h); return 0;
    // A click on it leaves the active window as it was.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_DESTROY:
      if (bw) bw->hooks->destroyed(reinterpret_cast<banner_window::Handle>(h));
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      if (!bw) break;
      paint_banner(h, *bw);
      return 0;
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

BOOL CALLBACK close_prompt_window(HWND h, LPARAM title) {
  if (same_text(h, BOX_CLASS, true) && same_text(h, reinterpret_cast<const wchar_t*>(title), false) && own_process(h))
    PostMessageW(h, WM_COMMAND, IDNO, 0);
  return TRUE;
}

}  // namespace

bool is_notice_window(std::int64_t handle) {
  HWND h = reinterpret_cast<HWND>(static_cast<std::intptr_t>(handle));
  if (!h || !IsWindow(h) || !own_process(h)) return false;
  if (h == g_tray.load()) return true;
  if (same_text(h, BANNER_CLASS, true) || same_text(h, TRAY_CLASS, true)) return true;
  return same_text(h, BOX_CLASS, true) && same_text(h, BOX_TITLE, false);
}

namespace tray_icon {

Ended run(const Hooks& hooks) {
  g_tray_hooks = &hooks;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = tray_proc;
  wc.hInstance = inst;
  wc.lpszClassName = TRAY_CLASS;
  if (inst) RegisterClassW(&wc);
  // Never shown; a tool window, so it is never on the taskbar either.
  HWND h = inst ? CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, L"Quillmere", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  inst, nullptr)
                : nullptr;
  if (!inst || !h) return {End::no_window, error_text(GetLastError())};
  hooks.window_made();
  g_icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  if (!g_icon) return {End::no_icon, error_text(GetLastError())};
  g_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  g_tray.store(h);
  QM_RECORD(g_rec.window = reinterpret_cast<std::intptr_t>(h));
  add_icon(h);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &d);
  QM_RECORD(++g_rec.deletes; g_rec.shown = false; g_rec.window = 0);
  // Tooltip changes from now on find no window.
  g_tray.store(nullptr);
  DestroyWindow(h);
  return {End::quit, {}};
}

void show_tip(bool sharing) {
  HWND h = g_tray.load();
  if (!h) return;
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = 1;
  d.uFlags = NIF_TIP;
  copy_tip(d, sharing);
  Shell_NotifyIconW(NIM_MODIFY, &d);
  QM_RECORD(++g_rec.modifies; g_rec.tip = tooltip(sharing));
}

#ifdef QM_TEST_HOOKS
Record record() {
  std::lock_guard lk(g_rec_mu);
  return g_rec;
}
#endif

}  // namespace tray_icon

namespace banner_window {

bool run(const Hooks& hooks) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  {
    std::lock_guard lk(g_class_mu);
    if (!g_class_registered) {
      if (HBRUSH brush = shared_brush()) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = banner_proc;
        wc.hInstance = inst;
        wc.hbrBackground = brush;
        wc.lpszClassName = BANNER_CLASS;
        g_class_registered = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
      }
    }
  }
  // The process is aware of each monitor's DPI, so sizes are in pixels: the
  // banner keeps its size on the screen at any scale.
  const UINT dpi = GetDpiForSystem();
  auto px = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
  BannerWindow bw;
  bw.hooks = &hooks;
  bw.margin = px(8);
  if (dpi != 96) {
    LOGFONTW lf{};
    if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf)) {
      lf.lfHeight = MulDiv(lf.lfHeight, static_cast<int>(dpi), 96);
      bw.font = CreateFontIndirectW(&lf);
    }
  }
  // A notice never takes the focus: the window the person or a viewer types
  // into stays the active one when the banner shows, changes or is clicked.
  // Made hidden, since a window made visible is shown (and activated) as it
  // is made.
  DWORD ex = WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | (hooks.topmost ? WS_EX_TOPMOST : 0);
  HWND h = CreateWindowExW(ex, BANNER_CLASS, L"Quillmere", WS_POPUP | WS_CAPTION, px(24), px(24), px(520), px(120),
                           nullptr, nullptr, inst, &bw);
  if (!h) {
    if (bw.font) DeleteObject(bw.font);
    return false;
  }
  hooks.created(reinterpret_cast<Handle>(h));
  ShowWindow(h, SW_SHOWNOACTIVATE);
  SetWindowPos(h, hooks.topmost ? HWND_TOPMOST : HWND_TOP, px(24), px(24), px(520), px(120),
               SWP_SHOWWINDOW | SWP_NOACTIVATE);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (bw.font) DeleteObject(bw.font);
  return true;
}

void post_close(Handle h) { PostMessageW(reinterpret_cast<HWND>(h), WM_CLOSE, 0, 0); }

void repaint(Handle h) { InvalidateRect(reinterpret_cast<HWND>(h), nullptr, TRUE); }

void set_topmost(Handle h, bool on) {
  SetWindowPos(reinterpret_cast<HWND>(h), on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
}

}  // namespace banner_window

namespace prompt_box {

Answer ask(std::u16string_view text, std::u16string_view title) {
  std::wstring t = to_wide(text), ti = to_wide(title);
  int r = MessageBoxW(nullptr, t.c_str(), ti.c_str(),
                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST);
  return r == IDYES ? Answer::yes : r == IDNO ? Answer::no : Answer::closed;
}

void answer_no_all(std::u16string_view title) {
  std::wstring ti = to_wide(title);
  EnumWindows(close_prompt_window, reinterpret_cast<LPARAM>(ti.c_str()));
}

std::uint64_t this_asker() { return GetCurrentThreadId(); }

namespace {
struct AskedBy {
  const wchar_t* title;
  DWORD thread;
};
BOOL CALLBACK close_box_of_thread(HWND h, LPARAM p) {
  const auto* want = reinterpret_cast<const AskedBy*>(p);
  if (GetWindowThreadProcessId(h, nullptr) == want->thread) close_prompt_window(h, reinterpret_cast<LPARAM>(want->title));
  return TRUE;
}
}  // namespace

void answer_no_asked_by(std::u16string_view title, std::uint64_t asker) {
  std::wstring ti = to_wide(title);
  AskedBy want{ti.c_str(), static_cast<DWORD>(asker)};
  EnumWindows(close_box_of_thread, reinterpret_cast<LPARAM>(&want));
}

#ifdef QM_TEST_HOOKS
namespace {
BOOL CALLBACK longest_static(HWND h, LPARAM out) {
  if (same_text(h, L"Static", true)) {
    wchar_t buf[1024] = {};
    int n = GetWindowTextW(h, buf, 1024);
    auto* best = reinterpret_cast<std::u16string*>(out);
    if (n > 0 && static_cast<std::size_t>(n) > best->size()) *best = from_wide(std::wstring_view(buf, n));
  }
  return TRUE;
}
BOOL CALLBACK collect_box(HWND h, LPARAM out) {
  if (!same_text(h, BOX_CLASS, true) || !own_process(h) || !IsWindowVisible(h)) return TRUE;
  wchar_t title[64] = {};
  int n = GetWindowTextW(h, title, 64);
  std::u16string text;
  EnumChildWindows(h, longest_static, reinterpret_cast<LPARAM>(&text));
  reinterpret_cast<std::vector<Box>*>(out)->push_back(
      {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)), qm::utf16_to_utf8(text),
       qm::utf16_to_utf8(from_wide(std::wstring_view(title, n > 0 ? n : 0)))});
  return TRUE;
}
}  // namespace

std::vector<Box> open_boxes() {
  std::vector<Box> out;
  EnumWindows(collect_box, reinterpret_cast<LPARAM>(&out));
  return out;
}

bool answer(std::uint64_t id, Answer a) {
  HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
  if (!IsWindow(h) || !same_text(h, BOX_CLASS, true)) return false;
  const int cmd = a == Answer::yes ? IDYES : IDNO;
  // As the button's own click reports it, and only once the box takes it.
  DWORD_PTR r = 0;
  return SendMessageTimeoutW(h, WM_COMMAND, MAKEWPARAM(cmd, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, cmd)),
                             SMTO_ABORTIFHUNG, 5000, &r) != 0;
}
#endif

}  // namespace prompt_box

}  // namespace platform
