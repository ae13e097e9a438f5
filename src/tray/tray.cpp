#include "src/tray/tray.hpp"

#include <atomic>

namespace tray {
namespace {
std::atomic<bool> g_sharing{false};
}

void show_sharing(bool on) { g_sharing = on; }

bool sharing_shown() { return g_sharing; }

void thread_main(qm::Chan<TrayCommand> commands) { commands.close(); }

}  // namespace tray
