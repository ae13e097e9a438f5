#pragma once
// The tray icon and its menu.
#include <cstdint>

#include "base/channel.hpp"

namespace tray {

enum class TrayCommand : std::uint8_t { open_page = 0, toggle_sharing = 1, quit = 2 };

// The sharing state the tray shows.
void show_sharing(bool on);
bool sharing_shown();

// Body of the "quillmere-tray" thread: the tray window's message loop, one
// command per menu choice. The channel is closed when the tray ends.
void thread_main(qm::Chan<TrayCommand> commands);

}  // namespace tray
