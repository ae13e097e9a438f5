#pragma once
// The "being controlled" banner: while a viewer or a website bot controls
// the computer, the console title says so and a small window in the top-left
// corner lists the viewer sessions. The window lives on a thread of its own;
// everything else reaches it through the operations below, from any thread.
// Callers change the controller count or the hide deadline first, then call
// show() or release().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/notices.hpp"

namespace banner {

struct ViewerLine {
  std::optional<std::string> label;  // the session code, once known
  std::uint8_t kind = 0;             // 0 connecting, 1 direct, 2 through the relay
};

// What the banner reads: the first line, then a line per viewer session (the
// last two and a count of the others once there are four or more).
std::u16string compose_text(const std::vector<ViewerLine>& viewers);

// Where the viewer lines come from at each paint; none gives no lines.
void set_viewer_source(std::function<std::vector<ViewerLine>()> source);
// The wall clock the hide deadline is read on.
void set_clock(const qm::Clock* clock);

void add_controller();                 // one controller more
void set_controllers(std::uint64_t n);  // the count of running sessions
std::uint64_t controllers();
// The banner stays at least until then (milliseconds since 1970).
void set_hide_deadline(std::int64_t wall_ms);

// A controller took over: the title changes and the window opens unless it
// is open or opening.
void show();
// One controller fewer; the last one hides the banner, unless the deadline
// is still ahead (the watchdog hides it then).
void release();
// Hides it whatever the count and deadline.
void hide_now();
// Starts the once-a-second watchdog; later calls do nothing.
void start_watchdog();
// One round of the watchdog.
void watchdog_step();

// The viewer lines changed.
void repaint();
// Whether a new window opens above all others; an open one moves at once.
void set_keep_on_top(bool on);
bool keep_on_top();

// The window shown now; 0 when none is.
platform::banner_window::Handle window();

inline constexpr std::u16string_view TITLE_CONTROLLED = u"Quillmere \u2014 this computer is being controlled";
inline constexpr std::u16string_view TITLE_PLAIN = u"Quillmere";

}  // namespace banner
