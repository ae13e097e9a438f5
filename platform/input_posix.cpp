// Stand-in: a recorder of sent records, steerable clocks and foreground, and
// hooks whose events and beats tests deliver by hand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/input.hpp"

namespace platform::input {
namespace {

// Never destroyed: the detached hook thread may wait here while the
// process ends.
std::mutex& g_mu = *new std::mutex;
#if defined(QM_TEST_HOOKS)
std::vector<Sent>& g_sent = *new std::vector<Sent>;
#endif
unsigned g_refuse = 0;
Rect g_screen{0, 0, 1920, 1080};
std::optional<std::uint32_t> g_last_input;
std::optional<std::uint32_t> g_tick;
std::optional<std::uint8_t> g_fg_elevation;
std::u16string& g_fg_title = *new std::u16string;
unsigned g_install_fails = 0;

std::atomic<HookCallback> g_hook{nullptr};
std::mutex& g_pump_mu = *new std::mutex;
std::condition_variable& g_pump_cv = *new std::condition_variable;
std::uint32_t g_pump_thread = 0;
std::uint32_t g_quit_for = 0;  // a quit posted to this thread waits in its queue
unsigned g_beats_wanted = 0;
bool g_beat_on = false;

std::atomic<std::uint32_t> g_next_tid{1000};
thread_local std::uint32_t t_tid = 0;

}  // namespace

unsigned send(std::span<const Record> records, std::uintptr_t extra) {
  std::lock_guard lk(g_mu);
  unsigned n = 0;
  for (const auto& r : records) {
    if (g_refuse > 0) {
      --g_refuse;
      break;
    }
#if defined(QM_TEST_HOOKS)
    g_sent.push_back({r, extra});
#else
    (void)extra;
#endif
    ++n;
  }
  return n;
}

std::uint32_t tick_count() {
  {
    std::lock_guard lk(g_mu);
    if (g_tick) return *g_tick;
  }
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::optional<std::uint32_t> last_input_tick() {
  std::lock_guard lk(g_mu);
  return g_last_input;
}

Rect virtual_screen() {
  std::lock_guard lk(g_mu);
  return g_screen;
}

std::uint8_t process_elevation(void*) { return 1; }

std::optional<std::uint8_t> foreground_elevation() {
  std::lock_guard lk(g_mu);
  return g_fg_elevation;
}

std::u16string foreground_title(std::size_t max_units) {
  std::lock_guard lk(g_mu);
  return g_fg_title.substr(0, max_units);
}

void create_message_queue() {}

std::uint32_t current_thread_id() {
  if (t_tid == 0) t_tid = g_next_tid++;
  return t_tid;
}

bool install_hooks(HookCallback cb) {
  {
    std::lock_guard lk(g_mu);
    if (g_install_fails > 0) {
      --g_install_fails;
      return false;
    }
  }
  g_hook = cb;
  return true;
}

void remove_hooks() { g_hook = nullptr; }

bool start_beat() {
  std::lock_guard lk(g_pump_mu);
  g_beat_on = true;
  return true;
}

void stop_beat() {
  std::lock_guard lk(g_pump_mu);
  g_beat_on = false;
}

bool pump(bool (*on_beat)()) {
  std::unique_lock lk(g_pump_mu);
  g_pump_thread = current_thread_id();
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (g_quit_for == g_pump_thread) {
      g_quit_for = 0;
      g_pump_thread = 0;
      return true;
    }
    bool beat = false;
    if (g_beats_wanted > 0) {
      --g_beats_wanted;
      beat = true;
    } else if (g_pump_cv.wait_until(lk, next) == std::cv_status::timeout) {
      beat = g_beat_on;
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (beat) {
      lk.unlock();
      bool end = on_beat();
      lk.lock();
      if (end) {
        g_pump_thread = 0;
        return false;
      }
    }
  }
}

void post_quit(std::uint32_t thread_id) {
  std::lock_guard lk(g_pump_mu);
  if (thread_id == 0) return;
  g_quit_for = thread_id;
  g_pump_cv.notify_all();
}

void wait_200ms() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

#if defined(QM_TEST_HOOKS)
std::vector<Sent> take_sent() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_sent, {});
}

void refuse_next(unsigned n) {
  std::lock_guard lk(g_mu);
  g_refuse = n;
}

void steer_virtual_screen(Rect r) {
  std::lock_guard lk(g_mu);
  g_screen = r;
}

void steer_last_input_tick(std::optional<std::uint32_t> t) {
  std::lock_guard lk(g_mu);
  g_last_input = t;
}

void steer_tick_count(std::optional<std::uint32_t> t) {
  std::lock_guard lk(g_mu);
  g_tick = t;
}

void steer_foreground(std::optional<std::uint8_t> elevation, std::u16string title) {
  std::lock_guard lk(g_mu);
  g_fg_elevation = elevation;
  g_fg_title = std::move(title);
}

void steer_install_fails(unsigned times) {
  std::lock_guard lk(g_mu);
  g_install_fails = times;
}

bool fake_hook_event(const HookEvent& e) {
  auto cb = g_hook.load();
  if (!cb) return false;
  cb(e);
  return true;
}

void fake_beat() {
  std::lock_guard lk(g_pump_mu);
  ++g_beats_wanted;
  g_pump_cv.notify_all();
}

bool hooks_installed() { return g_hook.load() != nullptr; }
#endif

}  // namespace platform::input
