#include "src/input/input_lock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/elevated.hpp"
#include "src/input/lock_internal.hpp"

namespace input_lock {
namespace {

using namespace std::chrono_literals;
using Mono = qm::Clock::Mono;
namespace pin = platform::input;

constexpr auto HOLD = 2s;
constexpr auto MAX_HOLD = 8s;
constexpr auto LONGEST_WAIT = 1s;
constexpr std::size_t QUEUE_BOUND = 8;

// ---- clock ----

std::atomic<qm::Clock*> g_clock{nullptr};
// Nanoseconds of the clock's epoch; 0 until first use. Atomic, because the
// hooks read the clock and must never wait for a lock.
std::atomic<std::int64_t> g_origin_ns{0};

// The machine's clock is read directly: the watch's threads are detached and
// may still run while the process's statics are torn down.
bool real_time() { return g_clock.load() == nullptr; }
Mono now() {
  qm::Clock* c = g_clock.load();
  return c ? c->now() : std::chrono::steady_clock::now();
}

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- lock state ----

struct LockState {
  std::optional<std::string> holder;
  Mono taken{};
  Mono expiry{};
  std::uint8_t end_reason = 0;
  std::deque<std::string> queue;
  std::uint64_t generation = 0;
};

// Never destroyed, like the other records the detached threads touch.
std::mutex& g_state_mu = *new std::mutex;
LockState& g_st = *new LockState;
std::atomic<std::uint32_t> g_wake_word{0};
std::atomic<bool> g_revoke_pending{false};
std::mutex& g_wake_mu = *new std::mutex;
std::condition_variable& g_wake_cv = *new std::condition_variable;

void wake_all() {
  g_wake_word.fetch_add(1);
  { std::lock_guard g(g_wake_mu); }
  g_wake_cv.notify_all();
}

// Sleeps until the wake word differs from `seen` (true) or the deadline has
// passed on the lock's clock (false). A hand-driven clock is looked at every
// couple of milliseconds.
bool sleep_on_word(std::uint32_t seen, Mono deadline) {
  std::unique_lock lk(g_wake_mu);
  for (;;) {
    if (g_wake_word.load() != seen) return true;
    Mono n = now();
    if (n >= deadline) return false;
    auto left = deadline - n;
    if (real_time()) left = std::chrono::ceil<std::chrono::milliseconds>(left);
    else left = std::min<qm::Clock::Dur>(left, 2ms);
    g_wake_cv.wait_for(lk, left);
  }
}

void remove_name(std::string_view name) {
  auto& q = g_st.queue;
  q.erase(std::remove(q.begin(), q.end(), name), q.end());
}

bool owns(std::string_view name) { return g_st.holder && *g_st.holder == name; }

// ---- the watch's records ----

struct Watch {
  std::atomic<bool> wanted{false};
  std::atomic<std::uint64_t> viewer_claims{0};
  std::atomic<std::uint64_t> needed_at{0};
  std::atomic<bool> hook_started{false};
  std::atomic<bool> off_requested{false};
  std::atomic<std::uint32_t> hook_thread_id{0};
  std::atomic<bool> running{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> missed_logged{false};
  std::atomic<std::uint32_t> install_count{0};
  std::atomic<std::uint64_t> install_time{0};
  std::atomic<std::uint32_t> beats{0};
  std::atomic<std::uint64_t> heartbeat{0};
  std::atomic<std::uint64_t> hook_person_time{0};
  std::atomic<std::uint64_t> person_input_time{0};
  std::atomic<std::uint32_t> last_injection_tick{0};
  std::atomic<std::uint32_t> last_seen_input_tick{0};
  std::atomic<bool> fg_elevated{false};
  std::atomic<std::uint64_t> fg_stamp{0};
};
Watch g_w;
std::atomic<int> g_forced_health{-1};
std::atomic<bool> g_loop_quiet{false};

std::uint64_t now_or_1() { return std::max<std::uint64_t>(now_ms(), 1); }

// ---- pass work of the watch loop ----

std::mutex& g_pass_mu = *new std::mutex;
auto& g_pass_work = *new std::vector<std::weak_ptr<const std::function<void()>>>;

void run_pass_work() {
  std::vector<std::shared_ptr<const std::function<void()>>> live;
  {
    std::lock_guard lk(g_pass_mu);
    auto& v = g_pass_work;
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    for (auto& w : v)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& f : live) (*f)();
}

// ---- hooks ----

void on_hook(const pin::HookEvent& e) {
  if (e.extra == INJECTED_MARKER) return;
  g_w.hook_person_time = now_or_1();
  note_person_input();
  switch (e.kind) {
    case pin::HookKind::left_up: forget_released_input(HeldKey::mouse(pin::MOUSE_LEFTUP)); break;
    case pin::HookKind::middle_up: forget_released_input(HeldKey::mouse(pin::MOUSE_MIDDLEUP)); break;
    case pin::HookKind::right_up: forget_released_input(HeldKey::mouse(pin::MOUSE_RIGHTUP)); break;
    case pin::HookKind::key_up: forget_released_input(HeldKey::key(e.vk, false)); break;
    case pin::HookKind::other: break;
  }
}

bool on_beat() {
  g_w.heartbeat = now_or_1();
  g_w.beats.fetch_add(1);
  return g_w.failed.exchange(false);
}

void hook_thread_main() {
  platform::desktop::name_this_thread(u"vell-input-hook");
  pin::create_message_queue();
  g_w.hook_thread_id = pin::current_thread_id();
  for (;;) {
    if (!pin::install_hooks(&on_hook)) {
      g_w.running = false;
      qm::err_line("Quillmere: the user-input watch failed. Agent mouse and keyboard stay off.");
      std::this_thread::sleep_for(1s);
      continue;
    }
    if (!pin::start_beat()) {
      g_w.running = false;
      pin::remove_hooks();
      qm::err_line("Quillmere: the user-input watch could not keep time. Agent mouse and keyboard stay off.");
      std::this_thread::sleep_for(1s);
      continue;
    }
    g_w.running = true;
    if (g_w.install_count.fetch_add(1) != 0) {
      g_w.beats = 0;
      g_w.install_time = now_or_1();
    }
    g_w.failed = false;
    g_w.missed_logged = false;
    g_w.heartbeat = now_or_1();
    qm::err_line("Quillmere: watching the real mouse and keyboard.");
    bool quitting = pin::pump(&on_beat);
    g_w.running = false;
    pin::stop_beat();
    pin::remove_hooks();
    if (!quitting) {
      qm::err_line("Quillmere: the user-input watch stopped. Agent mouse and keyboard stay off.");
      std::this_thread::sleep_for(1s);
      continue;
    }
    if (g_w.off_requested.exchange(false)) {
      g_w.install_count = 0;
      g_w.install_time = 0;
      qm::err_line("Quillmere: no viewer or agent needs the mouse and keyboard watch; it is off until one does.");
    } else {
      qm::err_line("Quillmere: the user-input watch stopped. Agent mouse and keyboard stay off.");
    }
    g_w.hook_thread_id = 0;
    g_w.hook_started = false;
    return;
  }
}

void watch_loop() {
  platform::desktop::name_this_thread(u"vell-input-watch");
  for (;;) {
    if (g_loop_quiet) {
      pin::wait_200ms();
      continue;
    }
    check_missed_person();
    if (g_w.wanted) {
      bool busy = true;
      if (g_state_mu.try_lock()) {
        refresh_holder();
        busy = g_st.holder.has_value() || !g_st.queue.empty();
        g_state_mu.unlock();
      }
      std::uint64_t needed = g_w.needed_at;
      if (g_w.viewer_claims > 0 || busy || (needed != 0 && sat_sub(now_ms(), needed) < 60000)) {
        if (!g_w.hook_started) start_hook_thread();
      } else if (g_w.hook_started && !g_w.off_requested && g_w.hook_thread_id != 0) {
        g_w.off_requested = true;
        pin::post_quit(g_w.hook_thread_id);
      }
    }
    run_pass_work();
    pin::wait_200ms();
  }
}

// ---- held input ----

struct Held {
  HeldKey key;
  Mono recorded;
};
std::mutex& g_held_mu = *new std::mutex;
std::vector<Held>& g_held = *new std::vector<Held>;
std::atomic<bool> g_release_started{false};

pin::Record release_record(const HeldKey& k) {
  pin::Record r;
  if (k.kind == HeldKind::Key) {
    r.vk = k.vk;
    r.flags = pin::KEY_UP | (k.extended ? pin::KEY_EXTENDED : 0);
  } else {
    r.mouse = true;
    r.flags = k.release_flags;
  }
  return r;
}

void release_thread_main() {
  platform::desktop::name_this_thread(u"vell-input-release");
  for (;;) {
    std::this_thread::sleep_for(250ms);
    std::vector<Held> copy;
    {
      std::lock_guard lk(g_held_mu);
      if (!g_held.empty()) {
        Mono cut = now() - 60s;
        std::erase_if(g_held, [&](const Held& h) { return h.recorded <= cut; });
      }
      if (g_held.empty()) {
        g_release_started = false;
        return;
      }
      copy = g_held;
    }
    check_missed_person();
    std::uint64_t p = g_w.person_input_time;
    if (p != 0 && sat_sub(now_ms(), p) < 500) continue;
    for (const Held& h : copy) {
      pin::Record rec = release_record(h.key);
      unsigned accepted = 0;
      {
        ModeScope m(Mode::Release);
        if (may_inject()) {
          stamp_injection(pin::tick_count());
          accepted = pin::send({&rec, 1}, INJECTED_MARKER);
        }
      }
      if (accepted == 1) {
        {
          std::lock_guard lk(g_held_mu);
          std::erase_if(g_held, [&](const Held& e) { return e.key.same(h.key); });
        }
        qm::err_line(std::string("Quillmere input: a held ") +
                     (h.key.kind == HeldKind::Mouse ? "mouse button" : "key") +
                     " was released after Windows refused it.");
      }
    }
  }
}

}  // namespace

// ---- clock ----

std::uint64_t now_ms() {
  std::int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  std::int64_t origin = g_origin_ns.load();
  if (origin == 0) {
    // A second in the past, so that no stamp taken now reads as "never".
    std::int64_t want = n - 1'000'000'000;
    // When another thread fixed it first, `origin` now holds its value.
    if (g_origin_ns.compare_exchange_strong(origin, want)) origin = want;
  }
  std::int64_t d = (n - origin) / 1'000'000;
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// ---- the lock ----

void refresh_holder() {
  if (g_revoke_pending.exchange(false)) {
    g_st.holder.reset();
    g_st.queue.clear();
    g_st.generation += 1;
    g_st.end_reason = 1;
    return;
  }
  if (g_st.holder && now() >= g_st.expiry) {
    g_st.holder.reset();
    g_st.end_reason = 2;
    wake_all();
  }
}

InputLockResult acquire(std::string_view name) {
  if (auto r = watch_ready(); r != InputLockResult::Granted) return r;
  Mono deadline = now() + LONGEST_WAIT;
  std::unique_lock lk(g_state_mu);
  refresh_holder();
  const std::uint64_t g0 = g_st.generation;
  if (owns(name)) {
    Mono n = now();
    if (n < g_st.taken + MAX_HOLD) {
      g_st.expiry = std::min(n + HOLD, g_st.taken + MAX_HOLD);
      return InputLockResult::Granted;
    }
    g_st.holder.reset();
    g_st.end_reason = 2;
    return InputLockResult::Expired;
  }
  if (std::find(g_st.queue.begin(), g_st.queue.end(), name) == g_st.queue.end()) {
    if (g_st.queue.size() >= QUEUE_BOUND) return InputLockResult::QueueFull;
    g_st.queue.emplace_back(name);
  }
  for (;;) {
    refresh_holder();
    if (g_st.generation != g0) {
      remove_name(name);
      return InputLockResult::PersonActive;
    }
    if (!g_st.holder && (g_st.queue.empty() || g_st.queue.front() == name)) {
      if (!g_st.queue.empty()) g_st.queue.pop_front();
      Mono n = now();
      g_st.holder = std::string(name);
      g_st.taken = n;
      g_st.expiry = n + HOLD;
      g_st.end_reason = 0;
      return InputLockResult::Granted;
    }
    if (now() >= deadline) {
      remove_name(name);
      return InputLockResult::Busy;
    }
    std::uint32_t seen = g_wake_word.load();
    lk.unlock();
    bool changed = sleep_on_word(seen, deadline);
    lk.lock();
    if (changed) continue;
    refresh_holder();
    if (g_st.generation != g0) {
      remove_name(name);
      return InputLockResult::PersonActive;
    }
    if (g_st.holder) {
      remove_name(name);
      return InputLockResult::Busy;
    }
    if (g_st.queue.empty() || g_st.queue.front() == name) continue;
    remove_name(name);
    return InputLockResult::Busy;
  }
}

bool release(std::string_view name) {
  std::lock_guard lk(g_state_mu);
  refresh_holder();
  if (!owns(name)) return false;
  g_st.holder.reset();
  wake_all();
  return true;
}

bool holds(std::string_view name) {
  std::lock_guard lk(g_state_mu);
  refresh_holder();
  return owns(name) && now() < g_st.expiry;
}

Status status() {
  std::lock_guard lk(g_state_mu);
  refresh_holder();
  return {g_st.holder, g_st.queue.size()};
}

// ---- the watch ----

void start_watch() {
  if (g_w.wanted.exchange(true)) return;
  // The hook thread still starts through its other callers when this fails.
  (void)qm::start_detached(watch_loop);
}

bool watch_healthy() {
  int f = g_forced_health.load();
  if (f >= 0) return f == 1;
  if (!g_w.running || g_w.failed) return false;
  std::uint64_t n = now_ms();
  std::uint64_t hb = g_w.heartbeat;
  if (hb == 0 || sat_sub(n, hb) > 2999) return false;
  std::uint64_t it = g_w.install_time;
  if (it == 0) return true;
  return sat_sub(n, it) >= 2000 && g_w.beats >= 2;
}

InputLockResult watch_ready() {
  g_w.needed_at = now_or_1();
  start_hook_thread();
  if (g_w.wanted) {
    auto start = std::chrono::steady_clock::now();
    while (!watch_healthy() && std::chrono::steady_clock::now() - start < 500ms)
      std::this_thread::sleep_for(25ms);
  }
  check_missed_person();
  return watch_healthy() ? InputLockResult::Granted : InputLockResult::NoWatch;
}

void start_hook_thread() {
  if (!g_w.wanted) return;
  bool was = false;
  if (!g_w.hook_started.compare_exchange_strong(was, true)) return;
  g_w.off_requested = false;
  if (!qm::start_detached(hook_thread_main)) g_w.hook_started = false;
}

void stop_hook_thread() {
  if (std::uint32_t id = g_w.hook_thread_id; id != 0) pin::post_quit(id);
}

void note_person_input() {
  g_w.person_input_time = now_or_1();
  g_revoke_pending = true;
  if (g_state_mu.try_lock()) {
    refresh_holder();
    wake_all();
    g_state_mu.unlock();
  }
}

void check_missed_person() {
  if (g_loop_quiet) return;
  std::optional<std::uint32_t> t = pin::last_input_tick();
  if (!t || *t == 0 || *t == g_w.last_seen_input_tick) return;
  std::uint32_t a = g_w.last_injection_tick;
  if (a != 0) {
    auto d = static_cast<std::int32_t>(*t - a);
    if (d >= -60000 && d <= 48) return;
  }
  g_w.last_seen_input_tick = *t;
  note_person_input();
  bool elevated = foreground_is_elevated();
  std::uint64_t hp = g_w.hook_person_time;
  if (hp != 0 && sat_sub(now_ms(), hp) < 500) return;
  if (elevated || !g_w.running) return;
  g_w.failed = true;
  if (!g_w.missed_logged.exchange(true))
    qm::err_line(
        "Quillmere: the input watch missed a person. Agent mouse and keyboard stay off until the watch is installed "
        "again.");
}

bool foreground_is_elevated() {
  if (platform::ELEVATED) return false;
  std::uint64_t n = now_ms();
  std::uint64_t stamp = g_w.fg_stamp;
  if (stamp != 0 && sat_sub(n, stamp - 1) < 500) return g_w.fg_elevated;
  std::optional<std::uint8_t> e = pin::foreground_elevation();
  bool answer = e && (*e == 0 || *e == 2);
  g_w.fg_elevated = answer;
  g_w.fg_stamp = n + 1;
  return answer;
}

std::uint64_t person_input_ms() { return g_w.person_input_time; }

void stamp_injection(std::uint32_t tick) { g_w.last_injection_tick = tick; }

WatchClaim::WatchClaim() {
  g_w.viewer_claims.fetch_add(1);
  g_w.needed_at = now_or_1();
  start_hook_thread();
}

WatchClaim::~WatchClaim() {
  g_w.viewer_claims.fetch_sub(1);
  g_w.needed_at = now_or_1();
}

void add_pass_work(std::weak_ptr<const std::function<void()>> work) {
  std::lock_guard lk(g_pass_mu);
  g_pass_work.push_back(std::move(work));
}

// ---- elevation ----

std::uint8_t process_not_elevated(void* process) { return pin::process_elevation(process); }

// ---- the gate ----

InjectionContext& context() {
#ifdef _WIN32
  // Never destroyed there: the Windows build's runtime frees a thread's
  // thread-local storage before it runs the destructors of what lives in
  // it, and a destructor run on freed storage brought the host down when a
  // viewer's input thread ended. A few bytes stay for each thread that
  // injected input.
  thread_local InjectionContext* c = nullptr;
  if (!c) c = new InjectionContext;
  return *c;
#else
  thread_local InjectionContext c;
  return c;
#endif
}

bool may_inject() {
  InjectionContext& c = context();
  if (c.mode == Mode::Viewer || c.mode == Mode::Release) return true;
  if (c.mode != Mode::Holder) return false;
  check_missed_person();
  const std::string name = c.holder;
  std::lock_guard lk(g_state_mu);
  refresh_holder();
  if (!watch_healthy()) {
    if (owns(name)) {
      g_st.holder.reset();
      wake_all();
    }
    c.watch_stopped = true;
    return false;
  }
  Mono n = now();
  if (owns(name) && n < g_st.taken + MAX_HOLD) {
    if (n < g_st.expiry) {
      g_st.expiry = std::min(n + HOLD, g_st.taken + MAX_HOLD);
      return true;
    }
  } else if (owns(name)) {
    g_st.holder.reset();
    g_st.end_reason = 2;
    c.expired = true;
    wake_all();
    return false;
  }
  // No holder, another holder, or this holder's time ran out. A lock that
  // was given back or taken by another holder with no person involved cut
  // this work off; it is not a person.
  if (g_st.end_reason == 2) c.expired = true;
  else if (g_st.end_reason == 1) c.lost = true;
  else c.cut_off = true;
  return false;
}

// ---- held input ----

bool HeldKey::same(const HeldKey& o) const {
  if (kind != o.kind) return false;
  if (kind == HeldKind::Key) return extended == o.extended && vk == o.vk;
  return release_flags == o.release_flags;
}

void note_refused_input(const HeldKey& key) {
  context().refused = true;
  if (key.kind == HeldKind::None) return;
  {
    std::lock_guard lk(g_held_mu);
    bool have = std::any_of(g_held.begin(), g_held.end(), [&](const Held& h) { return h.key.same(key); });
    if (!have) g_held.push_back({key, now()});
  }
  if (g_release_started.exchange(true)) return;
  if (!qm::start_detached(release_thread_main)) g_release_started = false;
}

void forget_released_input(const HeldKey& key) {
  std::unique_lock lk(g_held_mu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  if (key.kind == HeldKind::Key) {
    std::erase_if(g_held, [&](const Held& h) { return h.key.kind == HeldKind::Key && h.key.vk == key.vk; });
  } else if (key.kind == HeldKind::Mouse) {
    for (Held& h : g_held)
      if (h.key.kind == HeldKind::Mouse) h.key.release_flags &= ~key.release_flags;
    std::erase_if(g_held, [](const Held& h) { return h.key.kind == HeldKind::Mouse && h.key.release_flags == 0; });
  }
}

#ifdef QM_TEST_HOOKS
void test_use_clock(qm::Clock* clock) {
  g_clock = clock;
  g_origin_ns = 0;
}

void test_reset() {
  {
    std::lock_guard lk(g_state_mu);
    g_st = LockState{};
  }
  g_revoke_pending = false;
  wake_all();
  g_w.needed_at = 0;
  g_w.failed = false;
  g_w.missed_logged = false;
  g_w.hook_person_time = 0;
  g_w.person_input_time = 0;
  g_w.last_injection_tick = 0;
  g_w.last_seen_input_tick = 0;
  g_w.fg_stamp = 0;
  g_forced_health = -1;
  std::lock_guard lk(g_held_mu);
  g_held.clear();
}

void test_quiet_watch_loop(bool quiet) { g_loop_quiet = quiet; }

void test_force_healthy(std::optional<bool> healthy) { g_forced_health = healthy ? (*healthy ? 1 : 0) : -1; }

std::vector<HeldEntry> test_held_list() {
  std::lock_guard lk(g_held_mu);
  std::vector<HeldEntry> v;
  for (auto& h : g_held) v.push_back({h.key, h.recorded});
  return v;
}

bool test_release_thread_running() { return g_release_started; }

WatchView test_watch() {
  return {g_w.running,   g_w.failed,       g_w.hook_started, g_w.off_requested, g_w.install_count,
          g_w.beats,     g_w.install_time, g_w.heartbeat,    g_w.needed_at,     g_w.hook_person_time,
          g_w.viewer_claims.load()};
}

std::uint8_t test_end_reason() {
  std::lock_guard lk(g_state_mu);
  return g_st.end_reason;
}

std::uint64_t test_generation() {
  std::lock_guard lk(g_state_mu);
  return g_st.generation;
}
#endif

}  // namespace input_lock
