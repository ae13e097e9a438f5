#include "src/ui/banner/banner.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/text.hpp"
#include "platform/console.hpp"

namespace banner {
namespace {

using platform::banner_window::Handle;

std::atomic<Handle> g_window{0};
std::atomic<bool> g_starting{false};
std::atomic<std::uint64_t> g_active{0};
std::atomic<std::int64_t> g_hide_after{0};
std::atomic<bool> g_top{false};
std::atomic<bool> g_watchdog{false};
std::atomic<const qm::Clock*> g_clock{&qm::real_clock()};
std::mutex g_source_mu;
std::function<std::vector<ViewerLine>()> g_source;

std::int64_t now_ms() {
  std::int64_t ms = g_clock.load()->wall_ms();
  return ms < 0 ? 0 : ms;
}

// Whoever swaps the handle out is the one who closes that window.
void close_window() {
  platform::set_console_title(TITLE_PLAIN);
  Handle h = g_window.exchange(0);
  if (h) platform::banner_window::post_close(h);
}

std::vector<ViewerLine> viewer_lines() {
  std::function<std::vector<ViewerLine>()> f;
  {
    std::lock_guard lk(g_source_mu);
    f = g_source;
  }
  return f ? f() : std::vector<ViewerLine>{};
}

void window_thread() {
  platform::banner_window::Hooks hooks;
  hooks.topmost = g_top.load();
  hooks.text = [] { return compose_text(viewer_lines()); };
  hooks.created = [](Handle h) {
    g_window.store(h, std::memory_order_release);
    g_starting.store(false);
    // The last controller may have gone while the window was being made; it
    // found no window to close then, so the window closes itself.
    if (g_active.load() == 0 && now_ms() >= g_hide_after.load()) {
      Handle expected = h;
      if (g_window.compare_exchange_strong(expected, 0)) platform::banner_window::post_close(h);
    }
  };
  hooks.destroyed = [](Handle h) {
    // A newer banner's handle is left alone.
    Handle expected = h;
    g_window.compare_exchange_strong(expected, 0);
  };
  if (!platform::banner_window::run(hooks)) g_starting.store(false);
}

void watchdog_thread() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watchdog_step();
  }
}

std::u16string kind_text(std::uint8_t kind) {
  switch (kind) {
    case 1: return u"Direct connection";
    case 2: return u"Through the relay";
    default: return u"Connecting";
  }
}

std::u16string line_of(const ViewerLine& v) {
  std::u16string l = kind_text(v.kind);
  if (v.label) return l + u", encrypted. Session code " + qm::utf8_to_utf16(*v.label);
  return l + u", encrypted";
}

}  // namespace

std::u16string compose_text(const std::vector<ViewerLine>& viewers) {
  std::u16string text = u"This computer is being controlled.";
  std::size_t first = 0;
  if (viewers.size() >= 4) {
    text += u"\n" + qm::utf8_to_utf16(std::to_string(viewers.size() - 2)) + u" more viewer sessions";
    first = viewers.size() - 2;
  }
  for (std::size_t i = first; i < viewers.size(); ++i) text += u"\n" + line_of(viewers[i]);
  return text;
}

void set_viewer_source(std::function<std::vector<ViewerLine>()> source) {
  std::lock_guard lk(g_source_mu);
  g_source = std::move(source);
}

void set_clock(const qm::Clock* clock) { g_clock.store(clock ? clock : &qm::real_clock()); }

void add_controller() { g_active.fetch_add(1); }
void set_controllers(std::uint64_t n) { g_active.store(n); }
std::uint64_t controllers() { return g_active.load(); }
void set_hide_deadline(std::int64_t wall_ms) { g_hide_after.store(wall_ms, std::memory_order_relaxed); }

void show() {
  platform::set_console_title(TITLE_CONTROLLED);
  if (g_window.load() != 0 || g_starting.exchange(true)) return;
  if (!qm::start_detached(window_thread)) g_starting.store(false);
}

void release() {
  std::uint64_t cur = g_active.load();
  std::uint64_t next = 0;
  do {
    next = cur <= 1 ? 0 : cur - 1;
  } while (!g_active.compare_exchange_weak(cur, next));
  if (next > 0) return;
  if (now_ms() < g_hide_after.load(std::memory_order_relaxed)) return;
  close_window();
}

void hide_now() {
  g_active.store(0);
  g_hide_after.store(0, std::memory_order_relaxed);
  close_window();
}

void start_watchdog() {
  if (g_watchdog.exchange(true)) return;
  if (!qm::start_detached(watchdog_thread)) g_watchdog.store(false);
}

void watchdog_step() {
  if (g_active.load() != 0) return;
  if (now_ms() < g_hide_after.load(std::memory_order_relaxed) || g_window.load() == 0) return;
  close_window();
}

void repaint() {
  if (Handle h = g_window.load()) platform::banner_window::repaint(h);
}

void set_keep_on_top(bool on) {
  g_top.store(on);
  if (Handle h = g_window.load()) platform::banner_window::set_topmost(h, on);
}

bool keep_on_top() { return g_top.load(); }

Handle window() { return g_window.load(); }

}  // namespace banner
