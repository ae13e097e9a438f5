#pragma once
// The host's own windows for the person at the computer: the tray icon with
// its menu, the being-controlled banner and the Yes/No connection box. Each
// runs on a thread of its own with a message loop; the stand-in keeps that
// shape (one message queue per window thread) so the races between a window
// closing and a new one opening run in tests.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whether a top-level window (its handle's value) is one of the host's own
// notices: the tray window, a banner or an open connection box. Window lists
// shown to viewers and agents leave these out.
bool is_notice_window(std::int64_t handle);

}  // namespace platform

namespace platform::tray_icon {

inline constexpr unsigned CALLBACK_MESSAGE = 0x8000;  // WM_APP
inline constexpr unsigned MSG_DESTROY = 0x0002;
inline constexpr unsigned MSG_COMMAND = 0x0111;
inline constexpr unsigned MSG_QUERY_END_SESSION = 0x0011;  // WM_QUERYENDSESSION
inline constexpr unsigned MSG_END_SESSION = 0x0016;        // WM_ENDSESSION
inline constexpr std::int64_t LEFT_DOUBLE_CLICK = 515;  // WM_LBUTTONDBLCLK
inline constexpr std::int64_t RIGHT_BUTTON_UP = 517;    // WM_RBUTTONUP

// What the tray's window procedure does with one message; the same decision
// on both builds.
enum class Step {
  pass_on,
  nothing,
  re_add_icon,
  stop,
  send_open,
  send_toggle,
  send_quit,
  show_menu,
  session_ending,
  session_goes_on
};
Step decide(unsigned message, std::uint64_t wparam, std::int64_t lparam, unsigned taskbar_created);

std::u16string tooltip(bool sharing);
struct MenuItem {
  unsigned id = 0;
  std::u16string text;
  bool operator==(const MenuItem&) const = default;
};
std::vector<MenuItem> menu_items(bool sharing);

struct Hooks {
  std::function<void()> window_made;                 // before the icon is loaded
  std::function<void(std::uint8_t command)> command;  // on the tray thread
  std::function<bool()> sharing;                     // for the menu and tooltip
  // The user logs off or the system shuts down: on the tray thread, before
  // the window answers (the process may be ended as soon as it has).
  std::function<void()> session_ending;
  // The end of the session was called off after this program let it end
  // (another program refused it): what session_ending undid is done again.
  std::function<void()> session_goes_on;
};
enum class End { quit, no_window, no_icon };
struct Ended {
  End how = End::quit;
  std::string error;  // the system's error text, for no_window and no_icon
};
// The tray thread's body: window, icon, message loop; the icon is removed
// when the loop ends. The window is a hidden top-level one, so that the
// messages the system sends to top-level windows only (the end of the
// session, the taskbar's return) reach it.
Ended run(const Hooks& hooks);
// Changes the tooltip of the icon shown; nothing before the window exists.
// Any thread.
void show_tip(bool sharing);

#ifdef QM_TEST_HOOKS
struct Record {
  int adds = 0, modifies = 0, deletes = 0;
  bool last_add_ok = false;  // what the system answered the latest add
  bool shown = false;        // added and not yet deleted
  std::u16string tip;
  std::vector<std::vector<MenuItem>> menus;  // every menu shown, in order
  std::int64_t window = 0;                   // 0 while no tray window exists
};
Record record();
#endif
#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// Sends a message to the tray window as the system would; false when there
// is none.
bool post(unsigned message, std::uint64_t wparam, std::int64_t lparam);
unsigned taskbar_created_message();
// The next run fails at that stage (quit: none fails).
void fail_next(End stage);
void reset();
#endif

}  // namespace platform::tray_icon

namespace platform::banner_window {

using Handle = std::uintptr_t;  // 0: none

struct Hooks {
  std::function<std::u16string()> text;           // read at every paint
  std::function<void(Handle)> created;             // the window exists, before it shows
  std::function<void(Handle)> destroyed;           // on its own thread, as it goes
  bool topmost = false;
};
// The banner thread's body: the class (registered once per process), a
// popup at 24,24 of 520 by 120 (scaled to the screen's DPI), its message
// loop. False when the window could not be made (`created` is not called).
bool run(const Hooks& hooks);
// Each may be called from any thread with a handle that is gone already.
void post_close(Handle h);
void repaint(Handle h);
void set_topmost(Handle h, bool on);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
struct Window {
  Handle handle = 0;
  bool topmost = false;
  std::u16string painted;  // the text of the latest paint
  int paints = 0;
};
std::vector<Window> windows();  // the live ones, oldest first
// While held, a run waits before it makes its window.
void hold_creation(bool on);
// Runs that have not made their window yet, held or not.
int creations_waiting();
void fail_creation(bool on);
#endif

}  // namespace platform::banner_window

namespace platform::prompt_box {

enum class Answer { yes, no, closed };
// A Yes/No box with no owner, No the default, above other windows; waits for
// the person's answer.
Answer ask(std::u16string_view text, std::u16string_view title);
// Answers No for every box of this process with this title that is open now.
void answer_no_all(std::u16string_view title);
// Who asks: the thread that calls ask(), as a number.
std::uint64_t this_asker();
// Answers No for the box with this title that `asker` has open now, if any,
// and for no other: a box asked later by another thread stays.
void answer_no_asked_by(std::u16string_view title, std::uint64_t asker);

#ifdef QM_TEST_HOOKS
// The boxes open now (on Windows: found among this process's windows, the
// id being the window's handle).
struct Box {
  std::uint64_t id = 0;
  std::string text, title;  // UTF-8
};
std::vector<Box> open_boxes();
// The person's answer; false when no such box is open.
bool answer(std::uint64_t id, Answer a);
#endif

}  // namespace platform::prompt_box
