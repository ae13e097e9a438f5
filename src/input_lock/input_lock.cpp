#include "src/input_lock/input_lock.hpp"

#include <atomic>

namespace input_lock {
namespace {
std::atomic<bool> g_wanted{false};
}

void start_watch() { g_wanted = true; }

void start_hook_thread() {}

void stop_hook_thread() {}

bool watch_wanted() { return g_wanted; }

}  // namespace input_lock
