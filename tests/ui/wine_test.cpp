// Under wine with an X display: the banner and the connection box are real
// top-level windows that the test finds and clicks, and the tray icon is
// added to the system tray and removed at Quit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/notices.hpp"
#include "src/ui/banner/banner.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/ui/tray/tray.hpp"
#include "tests/ui/wait.hpp"

#include <windows.h>

#include "tests/support/wine_window.hpp"

namespace {

using namespace notices_test;

HWND banner_hwnd() { return FindWindowW(L"QuillmereBanner", L"Quillmere"); }

struct WineBanner : ::testing::Test {
  WineBanner() { banner::hide_now(); }
  ~WineBanner() override {
    banner::hide_now();
    wait_until([] { return banner_hwnd() == nullptr; });
  }
};

TEST_F(WineBanner, IsARealTopWindowWhileAViewerIsConnectedAndGoesWithIt) {
  // Through the link's own banner, as a viewer's session starting and
  // ending calls it.
  auto link_banner = public_mode::host_neighbours().banner;
  banner::set_keep_on_top(true);
  link_banner->add_one();
  link_banner->show();
  ASSERT_TRUE(wait_until([] { return banner::window() != 0 && banner_hwnd() != nullptr; }));
  HWND h = banner_hwnd();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h), banner::window());
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(h) != FALSE; }));
  RECT r{};
  GetWindowRect(h, &r);
  const UINT dpi = GetDpiForSystem();
  EXPECT_EQ(r.left, MulDiv(24, dpi, 96));
  EXPECT_EQ(r.top, MulDiv(24, dpi, 96));
  EXPECT_EQ(r.right - r.left, MulDiv(520, dpi, 96));
  EXPECT_EQ(r.bottom - r.top, MulDiv(120, dpi, 96));
  LONG ex = GetWindowLongW(h, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  LONG style = GetWindowLongW(h, GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_FALSE(style & WS_SYSMENU);
  EXPECT_TRUE(platform::is_notice_window(reinterpret_cast<std::intptr_t>(h)));
  EXPECT_FALSE(platform::is_notice_window(reinterpret_cast<std::intptr_t>(GetDesktopWindow())));

  // Painted: the dark background, and the light text on it.
  std::this_thread::sleep_for(300ms);
  RECT c{};
  GetClientRect(h, &c);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  HDC screen = GetDC(nullptr);
  int background = 0, text = 0;
  for (int y = 0; y < c.bottom; y += 2)
    for (int x = 0; x < c.right; x += 2) {
      COLORREF p = GetPixel(screen, origin.x + x, origin.y + y);
      background += p == RGB(28, 22, 16);
      text += p == RGB(244, 241, 234);
    }
  ReleaseDC(nullptr, screen);
  EXPECT_GT(background, (c.right * c.bottom / 4) * 3 / 4);
  EXPECT_GT(text, 10);

  banner::set_keep_on_top(false);
  EXPECT_TRUE(wait_until([&] { return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));

  // A second viewer joins: the first one leaving keeps the same window up,
  // the last one takes it down.
  link_banner->add_one();
  link_banner->show();
  link_banner->release();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(IsWindow(h) && IsWindowVisible(h));
  EXPECT_EQ(banner_hwnd(), h);
  link_banner->release();
  EXPECT_TRUE(wait_until([&] { return !IsWindow(h) && banner_hwnd() == nullptr; }));
  EXPECT_EQ(banner::window(), 0u);
}

TEST_F(WineBanner, QuickShowsAndReleasesLeaveNoWindowBehind) {
  for (int i = 0; i < 30; ++i) {
    banner::add_controller();
    banner::show();
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    banner::release();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_until([] { return banner_hwnd() == nullptr && banner::window() == 0; }));
}

// Typed text, as a viewer's text request injects it.
void type_unicode(wchar_t c) {
  INPUT in[2] = {};
  for (auto& i : in) {
    i.type = INPUT_KEYBOARD;
    i.ki.wScan = c;
    i.ki.dwFlags = KEYEVENTF_UNICODE;
  }
  in[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

void click_at(int x, int y);

// A notice for the person in front of the computer: the window a viewer
// types into keeps the focus while the banner shows, changes, moves in the
// z-order and is clicked, above that window or below it.
TEST_F(WineBanner, TakesNoFocusFromTheWindowInFront) {
  wine_window::FrontWindow front(L"typed into");
  ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == front.hwnd(); }));
  auto link_banner = public_mode::host_neighbours().banner;
  wchar_t typed = L'a';
  for (bool on_top : {true, false}) {
    banner::set_keep_on_top(on_top);
    link_banner->add_one();
    link_banner->show();
    HWND h = nullptr;
    ASSERT_TRUE(wait_until([&] { return (h = banner_hwnd()) != nullptr && IsWindowVisible(h); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(GetForegroundWindow(), front.hwnd()) << "shown " << (on_top ? "on top" : "below");
    // It changes: another viewer, a repaint, keep-on-top off and on.
    link_banner->add_one();
    link_banner->show();
    banner::repaint();
    banner::set_keep_on_top(!on_top);
    banner::set_keep_on_top(on_top);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(GetForegroundWindow(), front.hwnd()) << "changed " << (on_top ? "on top" : "below");
    if (on_top) {
      // The person clicks it.
      RECT r{};
      GetWindowRect(h, &r);
      click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(GetForegroundWindow(), front.hwnd()) << "clicked";
    }
    type_unicode(typed);
    EXPECT_TRUE(wait_until([&] { return front.saw(WM_CHAR, typed); }))
        << "the text did not reach the window in front (" << (on_top ? "on top" : "below") << ")";
    ++typed;
    link_banner->release();
    link_banner->release();
    ASSERT_TRUE(wait_until([] { return banner_hwnd() == nullptr; }));
  }
  banner::set_keep_on_top(false);
}

// ---- the connection box ----

struct FoundBox {
  HWND h = nullptr;
};
BOOL CALLBACK find_box(HWND h, LPARAM out) {
  wchar_t cls[64] = {}, title[64] = {};
  GetClassNameW(h, cls, 64);
  GetWindowTextW(h, title, 64);
  if (std::wstring_view(cls) == L"#32770" && std::wstring_view(title) == L"Quillmere connection request" &&
      IsWindowVisible(h)) {
    reinterpret_cast<FoundBox*>(out)->h = h;
    return FALSE;
  }
  return TRUE;
}
HWND open_box() {
  FoundBox f;
  EnumWindows(find_box, reinterpret_cast<LPARAM>(&f));
  return f.h;
}

// A person's click: the pointer moved there, pressed and let go.
void click_at(int x, int y) {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  INPUT in[3] = {};
  for (auto& i : in) {
    i.type = INPUT_MOUSE;
    i.mi.dx = MulDiv(x, 65535, w - 1);
    i.mi.dy = MulDiv(y, 65535, h - 1);
  }
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &in[0], sizeof(INPUT));
  std::this_thread::sleep_for(100ms);
  SendInput(2, &in[1], sizeof(INPUT));
}
void click(HWND button) {
  RECT r{};
  GetWindowRect(button, &r);
  click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

struct Ask {
  qm::ManualClock clock;
  std::uint64_t number = public_mode::prompt_number().fetch_add(1) + 1;
  std::future<bool> result;
  Ask() {
    result = std::async(std::launch::async, [this] { return public_mode::ask_viewer_job("", number, &clock); });
  }
  bool done_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

TEST(WinePrompt, AnswersYesAndNoFromItsButtonsAndNoByItselfAfter45Seconds) {
  struct Case {
    int button;
    bool allowed;
  } cases[] = {{IDYES, true}, {IDNO, false}};
  for (const auto& c : cases) {
    Ask ask;
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] { return (box = open_box()) != nullptr; }));
    EXPECT_TRUE(platform::is_notice_window(reinterpret_cast<std::intptr_t>(box)));
    auto boxes = platform::prompt_box::open_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("Someone wants to view and control this computer. Allow it?"), std::string::npos);
    HWND button = GetDlgItem(box, c.button);
    ASSERT_NE(button, nullptr);
    click(button);
    ASSERT_TRUE(ask.done_within(5s)) << "the click did not reach the button";
    EXPECT_EQ(ask.result.get(), c.allowed);
    EXPECT_TRUE(wait_until([] { return open_box() == nullptr; }));
  }

  Ask ask;
  HWND box = nullptr;
  ASSERT_TRUE(wait_until([&] { return (box = open_box()) != nullptr; }));
  ask.clock.advance(std::chrono::seconds(44));
  EXPECT_FALSE(ask.done_within(500ms));
  ask.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(ask.done_within(3s));
  EXPECT_FALSE(ask.result.get());
  EXPECT_TRUE(wait_until([] { return open_box() == nullptr; }));
}

// ---- the tray ----

BOOL CALLBACK find_system_tray(HWND h, LPARAM out) {
  wchar_t title[64] = {};
  GetWindowTextW(h, title, 64);
  if (std::wstring_view(title) == L"Wine System Tray") {
    *reinterpret_cast<HWND*>(out) = h;
    return FALSE;
  }
  return TRUE;
}

TEST(WineTray, TheIconIsAddedItsMessagesBecomeCommandsAndQuitRemovesIt) {
  qm::asio::io_context io;
  qm::Chan<tray::TrayCommand> commands(io.get_executor());
  auto before = platform::tray_icon::record();
  tray::show_sharing(false);
  std::thread t([commands] { tray::thread_main(commands); });
  ASSERT_TRUE(wait_until([&] { return platform::tray_icon::record().adds > before.adds; }));
  // A top-level window, never shown: the end of the session and the
  // taskbar's return are told to top-level windows only.
  HWND tw = FindWindowW(L"QuillmereTray", L"Quillmere");
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(GetAncestor(tw, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(tw));
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(tw), platform::tray_icon::record().window);
  auto rec = platform::tray_icon::record();
  EXPECT_EQ(rec.adds, before.adds + 1);
  EXPECT_TRUE(rec.last_add_ok) << "Shell_NotifyIconW(NIM_ADD) failed";
  HWND systray = nullptr;
  std::this_thread::sleep_for(500ms);
  EnumWindows(find_system_tray, reinterpret_cast<LPARAM>(&systray));
  std::printf("tray: NIM_ADD %s; a \"Wine System Tray\" window %s\n", rec.last_add_ok ? "succeeded" : "failed",
              systray ? "exists" : "was not found");

  tray::show_sharing(true);
  EXPECT_EQ(platform::tray_icon::record().modifies, before.modifies + 1);

  PostMessageW(tw, platform::tray_icon::CALLBACK_MESSAGE, 0, WM_LBUTTONDBLCLK);
  PostMessageW(tw, platform::tray_icon::CALLBACK_MESSAGE, 0, WM_LBUTTONUP);
  PostMessageW(tw, WM_COMMAND, 2, 0);
  ASSERT_TRUE(wait_until([&] { return commands.size() == 2; }));
  EXPECT_EQ(*commands.try_recv(), tray::TrayCommand::open_page);
  EXPECT_EQ(*commands.try_recv(), tray::TrayCommand::toggle_sharing);

  // A right click opens the menu; a click on its first item opens the page.
  PostMessageW(tw, platform::tray_icon::CALLBACK_MESSAGE, 0, WM_RBUTTONUP);
  HWND menu = nullptr;
  EXPECT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
  if (menu) {
    auto shown = platform::tray_icon::record().menus;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), platform::tray_icon::menu_items(true));
    RECT mr{};
    GetWindowRect(menu, &mr);
    const int item = GetSystemMetrics(SM_CYMENU);
    RECT first{mr.left + 4, mr.top + 4, mr.right - 4, mr.top + 4 + item / 2};
    click_at((first.left + first.right) / 2, (first.top + first.bottom) / 2);
    EXPECT_TRUE(wait_until([&] { return commands.size() == 1; }));
    auto c = commands.try_recv();
    EXPECT_TRUE(c && *c == tray::TrayCommand::open_page);
    std::printf("tray: the menu opened at %ld,%ld and its first item %s\n", mr.left, mr.top,
                c ? "was chosen" : "did not answer the click");
    // Should the click have missed, the menu's loop is ended for the steps below.
    if (!c) PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  }

  PostMessageW(tw, WM_COMMAND, 3, 0);
  t.join();
  EXPECT_EQ(*commands.try_recv(), tray::TrayCommand::quit);
  rec = platform::tray_icon::record();
  EXPECT_EQ(rec.deletes, before.deletes + 1);
  EXPECT_FALSE(rec.shown);
  EXPECT_EQ(FindWindowW(L"QuillmereTray", L"Quillmere"), nullptr);
}

// Log-off and shut-down reach a program without a console only as window
// messages; the tray's window runs the handler before it answers.
TEST(WineTray, TheEndOfTheSessionRunsTheHandlerBeforeTheWindowAnswers) {
  qm::asio::io_context io;
  qm::Chan<tray::TrayCommand> commands(io.get_executor());
  std::atomic<int> ran{0};
  tray::on_session_end([&ran] {
    std::this_thread::sleep_for(200ms);  // as a removal that takes a while
    ++ran;
  });
  std::thread t([commands] { tray::thread_main(commands); });
  HWND tw = nullptr;
  ASSERT_TRUE(wait_until([&] { return (tw = FindWindowW(L"QuillmereTray", L"Quillmere")) != nullptr; }));
  DWORD_PTR answer = 0;
  // As the system asks: a query, then the end itself.
  ASSERT_TRUE(SendMessageTimeoutW(tw, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(answer, TRUE) << "the session's end was refused";
  EXPECT_EQ(ran.load(), 1);
  ASSERT_TRUE(SendMessageTimeoutW(tw, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(ran.load(), 2);
  // An end that another program called off runs nothing.
  ASSERT_TRUE(SendMessageTimeoutW(tw, WM_ENDSESSION, FALSE, 0, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(ran.load(), 2);
  PostMessageW(tw, WM_COMMAND, 3, 0);
  t.join();
  tray::on_session_end({});
}

}  // namespace
