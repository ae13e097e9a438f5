#pragma once
// Acting on program windows and reading the monitors around them: show
// states, placing, closing, bringing to the front, work areas, visible
// frames, and the process behind a window. Listing the windows and reading
// their facts is the capture facility's (platform/capture.hpp).
//
// The stand-in acts on the capture stand-in's scripted windows and adds
// monitors with work areas, per-window frames, threads and show states, a
// process table, switches for refusals and a record of every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/capture.hpp"

namespace platform::windows {

using WindowId = platform::capture::WindowId;
using Box = platform::capture::Box;

inline constexpr int kShowMaximized = 3, kShowMinimize = 6, kRestore = 9;

void show(WindowId w, int command);  // ShowWindow; its answer tells nothing of success
bool is_iconic(WindowId w);
bool is_zoomed(WindowId w);

struct Owner {
  std::uint32_t thread = 0;  // 0: no such window
  std::uint32_t process = 0;
};
Owner owner(WindowId w);
std::uint32_t current_thread();
bool attach_input(std::uint32_t from, std::uint32_t to, bool attach);
bool bring_to_top(WindowId w);
bool set_foreground(WindowId w);

// SetWindowPos with no insert-after window, SWP_NOACTIVATE | SWP_NOZORDER.
qm::Result<void> place(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
bool post_close(WindowId w);  // PostMessageW WM_CLOSE

std::optional<Box> window_rect(WindowId w);
std::optional<Box> visible_frame(WindowId w);  // DWMWA_EXTENDED_FRAME_BOUNDS

// The work area of the monitor nearest to the window / to the rectangle.
std::optional<Box> work_area_near(WindowId w);
std::optional<Box> work_area_near(const Box& r);
// Whether any monitor touches the rectangle (MONITOR_DEFAULTTONULL).
bool any_monitor_touches(const Box& r);

// QueryFullProcessImageNameW of the process (260 units); none on failure.
std::optional<std::u16string> process_image(std::uint32_t pid);
// The process token's elevation (0 elevated, 1 not, 2 the token did not
// open, 3 not readable); none when the process does not open.
std::optional<std::uint8_t> process_elevation(std::uint32_t pid);

#if !defined(_WIN32)
namespace standin {
void reset();
struct Monitor {
  Box rect;
  Box work;
};
void set_monitors(std::vector<Monitor> m);
struct Extra {
  std::optional<Box> frame;  // the visible frame; none: the query fails
  bool zoomed = false;
  std::uint32_t thread = 1;
  bool ignores_show = false;  // ShowWindow changes nothing (a hung program)
};
void set_extra(WindowId w, Extra e);
struct Process {
  std::optional<std::u16string> image;
  std::uint8_t elevation = 1;
  bool opens = true;
};
void set_process(std::uint32_t pid, Process p);
void refuse_foreground(bool refuse);  // SetForegroundWindow fails and changes nothing
void fail_place(bool fail);
void fail_post(bool fail);
void fail_work_area(bool fail);
void set_current_thread(std::uint32_t t);
// "show W C", "place W x y w h", "close W", "attach F T 1|0", "top W", "front W".
std::vector<std::string> calls();
}  // namespace standin
#endif

}  // namespace platform::windows
