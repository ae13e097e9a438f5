#pragma once
// The tray icon and its menu. The tray thread does no work of its own: each
// choice becomes one TrayCommand on the channel that the page's command task
// reads.
#include <cstdint>
#include <functional>

#include "base/channel.hpp"

namespace tray {

enum class TrayCommand : std::uint8_t { open_page = 0, toggle_sharing = 1, quit = 2 };

// The sharing state the tooltip and the next menu show; any thread.
void show_sharing(bool on);
bool sharing_shown();

// What runs on the tray thread when the user logs off or the system shuts
// down, before the system hears that this program lets the session end: it
// must finish in a few seconds. Any thread; the latest one counts.
void on_session_end(std::function<void()> f);
// What runs on the tray thread when that end was called off after all (the
// session goes on): it puts back what the first undid, and must not block.
void on_session_resumed(std::function<void()> f);

// Body of the "quillmere-tray" thread: the tray window, its icon and message
// loop. When no window can be made the channel is closed (the command task
// then ends); a missing icon leaves it open with nobody sending.
void thread_main(qm::Chan<TrayCommand> commands);

}  // namespace tray
