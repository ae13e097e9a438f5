#pragma once
// The user-input watch and its low-level hook thread.
namespace input_lock {

// Marks the watch as wanted and starts it, once per process.
void start_watch();
void start_hook_thread();
void stop_hook_thread();
bool watch_wanted();

}  // namespace input_lock
