#include <algorithm>

#include "platform/windows.hpp"
#include "src/services/winctl/winctl.hpp"

namespace winctl {

namespace pc = platform::capture;
namespace pw = platform::windows;

void bring_to_front(WindowId w) {
  if (!is_listed_window(w)) return;
  if (pw::is_iconic(w)) pw::show(w, pw::kRestore);
  WindowId fg = pc::foreground_window();
  if (fg == w) return;
  std::uint32_t me = pw::current_thread(), theirs = 0;
  bool attached = false;
  if (fg != 0) {
    theirs = pw::owner(fg).thread;
    if (theirs != 0 && theirs != me) attached = pw::attach_input(me, theirs, true);
  }
  pw::bring_to_top(w);
  pw::set_foreground(w);
  if (attached) pw::attach_input(me, theirs, false);
}

qm::Result<void> set_window_rect(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return pw::place(w, x, y, width, height);
}

std::optional<bool> title_bar_on_screen(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  pw::Box strip{x + 8, y, x + w - 8, y + 32};
  if (!pw::any_monitor_touches(strip)) return false;
  auto work = pw::work_area_near(strip);
  if (!work) return std::nullopt;
  std::int64_t ow = std::int64_t{std::min(strip.right, work->right)} - std::max(strip.left, work->left);
  std::int64_t oh = std::int64_t{std::min(strip.bottom, work->bottom)} - std::max(strip.top, work->top);
  return ow >= 40 && oh >= 16;
}

}  // namespace winctl
