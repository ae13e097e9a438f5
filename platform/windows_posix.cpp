#include <algorithm>
#include <map>
#include <mutex>

#include "platform/windows.hpp"

namespace platform::windows {

namespace pc = platform::capture;

namespace {
struct World {
  std::mutex mu;
  std::vector<standin::Monitor> monitors;
  std::map<WindowId, standin::Extra> extra;
  std::map<std::uint32_t, standin::Process> processes;
  bool refuse_front = false, fail_place = false, fail_post = false, fail_work = false;
  std::uint32_t thread = 100;
  std::vector<std::string> calls;
};
World& world() {
  static World w;
  return w;
}
void note(std::string s) {
  std::lock_guard lk(world().mu);
  world().calls.push_back(std::move(s));
}
standin::Extra extra_of(WindowId w) {
  std::lock_guard lk(world().mu);
  auto it = world().extra.find(w);
  return it == world().extra.end() ? standin::Extra{} : it->second;
}

std::int64_t overlap(const Box& a, const Box& b) {
  std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}
std::int64_t distance(const Box& a, const Box& b) {
  std::int64_t dx = std::max<std::int64_t>({0, std::int64_t{b.left} - a.right, std::int64_t{a.left} - b.right});
  std::int64_t dy = std::max<std::int64_t>({0, std::int64_t{b.top} - a.bottom, std::int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}
std::optional<Box> nearest(const Box& r) {
  std::lock_guard lk(world().mu);
  if (world().fail_work || world().monitors.empty()) return std::nullopt;
  const standin::Monitor* best = nullptr;
  for (const auto& m : world().monitors)
    if (!best || overlap(m.rect, r) > overlap(best->rect, r) ||
        (overlap(m.rect, r) == 0 && overlap(best->rect, r) == 0 && distance(m.rect, r) < distance(best->rect, r)))
      best = &m;
  return best->work;
}
}  // namespace

void show(WindowId w, int command) {
  note("show " + std::to_string(w) + " " + std::to_string(command));
  if (extra_of(w).ignores_show) return;
  bool zoom = command == kShowMaximized;
  pc::standin::update_window(w, [&](pc::standin::FakeWindow& f) {
    if (command == kShowMinimize) f.facts.minimized = true;
    if (command == kShowMaximized || command == kRestore) f.facts.minimized = false;
  });
  if (command == kShowMaximized || command == kRestore) {
    std::lock_guard lk(world().mu);
    world().extra[w].zoomed = zoom;
  }
}

bool is_iconic(WindowId w) { return pc::window_facts(w).minimized; }
bool is_zoomed(WindowId w) { return extra_of(w).zoomed; }

Owner owner(WindowId w) {
  if (!pc::window_exists(w)) return {};
  return Owner{extra_of(w).thread, pc::window_facts(w).pid};
}

std::uint32_t current_thread() {
  std::lock_guard lk(world().mu);
  return world().thread;
}

bool attach_input(std::uint32_t from, std::uint32_t to, bool attach) {
  note("attach " + std::to_string(from) + " " + std::to_string(to) + (attach ? " 1" : " 0"));
  return true;
}

bool bring_to_top(WindowId w) {
  note("top " + std::to_string(w));
  return pc::window_exists(w);
}

bool set_foreground(WindowId w) {
  note("front " + std::to_string(w));
  {
    std::lock_guard lk(world().mu);
    if (world().refuse_front) return false;
  }
  if (!pc::window_exists(w)) return false;
  pc::standin::set_foreground(w);
  return true;
}

qm::Result<void> place(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  note("place " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) +
       " " + std::to_string(height));
  {
    std::lock_guard lk(world().mu);
    if (world().fail_place) return qm::fail("Access is denied.");
  }
  bool found = pc::standin::update_window(w, [&](pc::standin::FakeWindow& f) {
    f.facts.rect = Box{x, y, x + width, y + height};
  });
  if (!found) return qm::fail("Invalid window handle.");
  return qm::ok();
}

bool post_close(WindowId w) {
  note("close " + std::to_string(w));
  std::lock_guard lk(world().mu);
  return !world().fail_post && pc::window_exists(w);
}

std::optional<Box> window_rect(WindowId w) {
  if (!pc::window_exists(w)) return std::nullopt;
  return pc::window_facts(w).rect;
}

std::optional<Box> visible_frame(WindowId w) { return extra_of(w).frame; }

std::optional<Box> work_area_near(WindowId w) {
  auto r = window_rect(w);
  return nearest(r.value_or(Box{}));
}

std::optional<Box> work_area_near(const Box& r) { return nearest(r); }

bool any_monitor_touches(const Box& r) {
  std::lock_guard lk(world().mu);
  return std::any_of(world().monitors.begin(), world().monitors.end(),
                     [&](const standin::Monitor& m) { return overlap(m.rect, r) > 0; });
}

std::optional<std::u16string> process_image(std::uint32_t pid) {
  std::lock_guard lk(world().mu);
  auto it = world().processes.find(pid);
  if (it == world().processes.end() || !it->second.opens) return std::nullopt;
  return it->second.image;
}

std::optional<std::uint8_t> process_elevation(std::uint32_t pid) {
  std::lock_guard lk(world().mu);
  auto it = world().processes.find(pid);
  if (it == world().processes.end() || !it->second.opens) return std::nullopt;
  return it->second.elevation;
}

namespace standin {
void reset() {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.monitors.clear();
  w.extra.clear();
  w.processes.clear();
  w.refuse_front = w.fail_place = w.fail_post = w.fail_work = false;
  w.thread = 100;
  w.calls.clear();
}
void set_monitors(std::vector<Monitor> m) {
  std::lock_guard lk(world().mu);
  world().monitors = std::move(m);
}
void set_extra(WindowId w, Extra e) {
  std::lock_guard lk(world().mu);
  world().extra[w] = e;
}
void set_process(std::uint32_t pid, Process p) {
  std::lock_guard lk(world().mu);
  world().processes[pid] = std::move(p);
}
void refuse_foreground(bool refuse) {
  std::lock_guard lk(world().mu);
  world().refuse_front = refuse;
}
void fail_place(bool fail) {
  std::lock_guard lk(world().mu);
  world().fail_place = fail;
}
void fail_post(bool fail) {
  std::lock_guard lk(world().mu);
  world().fail_post = fail;
}
void fail_work_area(bool fail) {
  std::lock_guard lk(world().mu);
  world().fail_work = fail;
}
void set_current_thread(std::uint32_t t) {
  std::lock_guard lk(world().mu);
  world().thread = t;
}
std::vector<std::string> calls() {
  std::lock_guard lk(world().mu);
  return world().calls;
}
}  // namespace standin

}  // namespace platform::windows
