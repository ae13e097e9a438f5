#pragma once
// Keeping agents and people apart: the input lock that agents take turns on,
// the user-input watch (low-level hooks, the system's idle time) that revokes
// it the moment a person touches mouse or keyboard, the injection gate every
// injected event passes, and the list of refused releases retried by
// "vell-input-release".
//
// Lock order: an injector's lock, then the state lock (the gate takes it
// briefly per event). The hooks only ever try locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace input_lock {

// The numbers are part of the interface.
enum class InputLockResult : std::uint8_t { Busy = 0, PersonActive = 1, Expired = 2, NoWatch = 3, QueueFull = 4, Granted = 5 };

// ---- the lock ----

// Takes or renews the lock for `holder`; may wait up to 1 s in the queue.
InputLockResult acquire(std::string_view holder);
// Gives the lock back if `holder` owns it.
bool release(std::string_view holder);
// Whether `holder` owns the lock and its hold has not run out.
bool holds(std::string_view holder);
struct Status {
  std::optional<std::string> holder;
  std::size_t queued = 0;
};
Status status();

// ---- the user-input watch ----

// Once per process; later calls do nothing.
void start_watch();
// NoWatch or Granted; may wait up to 0.5 s for the hooks.
InputLockResult watch_ready();
void start_hook_thread();
// Posts quit to the hook thread (tray quit, update, Ctrl-C).
void stop_hook_thread();
// A person used this computer. Never blocks.
void note_person_input();
// Input the system saw that neither we nor the hooks account for.
void check_missed_person();
// The window in front runs elevated while this copy does not.
bool foreground_is_elevated();
// The health rule: hooks running, not failed, beating, settled.
bool watch_healthy();
// Milliseconds of the watch's clock (0 = never) of the latest person input.
std::uint64_t person_input_ms();
std::uint64_t now_ms();
// The host's own last injection, in system ticks; stamped right before every
// send.
void stamp_injection(std::uint32_t tick);

// A running viewer session's claim: the hooks run while any claim lives.
class WatchClaim {
 public:
  WatchClaim();
  ~WatchClaim();
  WatchClaim(const WatchClaim&) = delete;
  WatchClaim& operator=(const WatchClaim&) = delete;
};

// ---- elevation ----

// 1 not elevated, 0 elevated, 2 the token did not open, 3 not readable.
// Null means this process.
std::uint8_t process_not_elevated(void* process);

// ---- injection gate ----

// The value in the extra-information field of every event the host sends.
inline constexpr std::uintptr_t INJECTED_MARKER = 0x51554C4Cu;  // "QULL"

enum class Mode : std::uint8_t { None = 0, Holder = 1, Viewer = 2, Release = 3 };

// Per thread; only its own thread touches it.
struct InjectionContext {
  Mode mode = Mode::None;
  std::string holder;
  bool lost = false;      // a person revoked the lock
  bool cut_off = false;   // the lock was given back or taken by another holder, no person involved
  bool expired = false;
  bool watch_stopped = false;
  bool refused = false;  // Windows refused an event
};
InjectionContext& context();

// Saves the thread's mode, sets another, and puts it back at scope end.
class ModeScope {
 public:
  explicit ModeScope(Mode m) : old_(context().mode) { context().mode = m; }
  ~ModeScope() { context().mode = old_; }
  ModeScope(const ModeScope&) = delete;
  ModeScope& operator=(const ModeScope&) = delete;

 private:
  Mode old_;
};

// Asked right before every send.
bool may_inject();

// ---- held input ----

enum class HeldKind : std::uint8_t { Mouse = 0, Key = 1, None = 2 };
struct HeldKey {
  HeldKind kind = HeldKind::None;
  std::uint8_t extended = 0;
  std::uint16_t vk = 0;
  std::uint32_t release_flags = 0;
  bool same(const HeldKey& o) const;
  static HeldKey none() { return {}; }
  static HeldKey key(std::uint16_t vk, bool extended) { return {HeldKind::Key, std::uint8_t(extended ? 1 : 0), vk, 0}; }
  static HeldKey mouse(std::uint32_t flags) { return {HeldKind::Mouse, 0, 0, flags}; }
};

// Windows accepted fewer records than given. A key or button release is
// kept and retried by "vell-input-release" for up to 60 s.
void note_refused_input(const HeldKey& key);
// A person's real release, seen by a hook. Only tries the list lock.
void forget_released_input(const HeldKey& key);

#ifdef QM_TEST_HOOKS
// Test builds: the watch's and the lock's clock (the real one by default).
void test_use_clock(qm::Clock* clock);
// Puts every process-wide record back to its start.
void test_reset();
// Forces the health rule's answer (none: the rule decides).
void test_force_healthy(std::optional<bool> healthy);
// While quiet, the watch loop skips its passes and the system's last-input
// time is not looked at (tests on a hand-driven clock).
void test_quiet_watch_loop(bool quiet);
struct HeldEntry {
  HeldKey key;
  qm::Clock::Mono recorded;
};
std::vector<HeldEntry> test_held_list();
bool test_release_thread_running();
struct WatchView {
  bool running, failed, hook_started, off_requested;
  std::uint32_t install_count, beats;
  std::uint64_t install_time, heartbeat, needed_at, hook_person;
  std::uint64_t viewer_claims;
};
WatchView test_watch();
std::uint8_t test_end_reason();
std::uint64_t test_generation();
#endif

}  // namespace input_lock
