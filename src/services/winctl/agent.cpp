#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "platform/windows.hpp"
#include "src/services/winctl/text.hpp"
#include "src/services/winctl/winctl.hpp"

namespace winctl {

namespace pc = platform::capture;
namespace pw = platform::windows;

namespace {

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string many_matches(std::size_t n) {
  return "title matches " + std::to_string(n) + " windows. Pass id from GET /windows so the right one is used.";
}

bool collect_agent_window(WindowId w, std::vector<AgentWindow>& list, WindowId foreground, Origin origin) {
  if (list.size() >= 40) return false;
  auto f = pc::window_facts(w);
  auto title = qualifying_title(f);
  if (!title) return true;
  AgentWindow a;
  a.title = std::move(*title);
  a.program = program_name(f.pid);
  a.window = w;
  a.x = clamp32(std::int64_t{f.rect->left} - origin.x);
  a.y = clamp32(std::int64_t{f.rect->top} - origin.y);
  a.w = clamp32(std::int64_t{f.rect->right} - f.rect->left);
  a.h = clamp32(std::int64_t{f.rect->bottom} - f.rect->top);
  a.front = w == foreground;
  list.push_back(std::move(a));
  return true;
}

std::vector<AgentWindow> list_agent_windows() {
  std::vector<AgentWindow> list;
  WindowId fg = pc::foreground_window();
  Origin o = screen_origin();
  for (auto w : pc::top_level_windows())
    if (!collect_agent_window(w, list, fg, o)) break;
  return list;
}

std::vector<AgentWindow> title_matches(const std::vector<AgentWindow>& list, std::string_view pattern) {
  std::string p = qm::ascii_lower(pattern);
  std::vector<AgentWindow> out;
  for (const auto& a : list)
    if (qm::ascii_lower(a.title).find(p) != std::string::npos) out.push_back(a);
  return out;
}

std::string agent_window_action(const WindowActionRequest& r) {
  WindowId target = 0;
  if (r.has_id) {
    target = static_cast<WindowId>(r.id);
    if (r.id == 0 || !pc::window_exists(target)) return kNotAWindow;
  } else {
    auto matches = title_matches(list_agent_windows(), r.title);
    if (matches.empty()) return kNoTitle;
    if (matches.size() >= 4 && r.action != "focus") return many_matches(matches.size());
    auto front = std::find_if(matches.begin(), matches.end(), [](const AgentWindow& a) { return a.front; });
    target = (front != matches.end() ? *front : matches.front()).window;
  }
  // The host's own windows (the banner, the prompt, the tray) tell the person
  // that the computer is controlled; a website's bot never moves them away.
  if (pw::owner(target).process == pc::own_pid()) return kOwnWindow;

  if (r.action == "restore") {
    pw::show(target, pw::kRestore);
    return pw::is_iconic(target) ? kNotDone : "ok";
  }
  if (r.action == "min") {
    pw::show(target, pw::kShowMinimize);
    return pw::is_iconic(target) ? "ok" : kNotDone;
  }
  if (r.action == "max") {
    pw::show(target, pw::kShowMaximized);
    return pw::is_zoomed(target) ? "ok" : kNotDone;
  }
  if (r.action == "move") {
    Origin o = screen_origin();
    std::int32_t x = clamp32(std::int64_t{o.x} + r.x), y = clamp32(std::int64_t{o.y} + r.y);
    std::int32_t w = std::clamp(r.w, 0, 1 << 20), h = std::clamp(r.h, 0, 1 << 20);
    auto on_screen = title_bar_on_screen(std::clamp(x, -(1 << 24), 1 << 24), std::clamp(y, -(1 << 24), 1 << 24), w, h);
    if (!on_screen) return kNotMoved;
    if (!*on_screen) return kOffscreen;
    if (pw::is_iconic(target)) pw::show(target, pw::kRestore);
    if (!set_window_rect(target, x, y, w, h)) return kNotMoved;
    return "ok";
  }
  bring_to_front(target);
  // A bot types next: keystrokes must not land in another program.
  return pc::foreground_window() == target ? "ok" : kNotFront;
}

}  // namespace winctl
