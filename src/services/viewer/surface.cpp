#include "src/services/viewer/surface.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "platform/windows.hpp"
#include "src/services/winctl/winctl.hpp"

namespace services {

using nlohmann::json;

namespace {
std::optional<std::uint8_t> low_slot(const json& j) {
  auto it = j.find("slot");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint8_t>(it->get<std::uint64_t>() & 0xFF);
}
}  // namespace

SurfaceRequest parse_surface_request(std::string_view text) {
  auto j = json_text::parse_outside(text);
  if (!j.is_object()) return {};
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return {};
  if (*t == "focus") return SurfaceFocus{low_slot(j).value_or(0)};
  if (*t != "surface") return {};
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return {};
  if (*kind == "off") return SurfaceOff{low_slot(j).value_or(1)};
  if (*kind == "mon") {
    auto n = j.find("n");
    return SurfaceMonitor{n != j.end() && n->is_number_unsigned() ? n->get<std::uint64_t>() : 0};
  }
  if (*kind == "win") {
    std::int64_t id = 0;
    if (auto i = j.find("id"); i != j.end()) {
      if (i->is_number_unsigned() && i->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        id = static_cast<std::int64_t>(i->get<std::uint64_t>());
      else if (i->is_number_integer() && !i->is_number_unsigned())
        id = i->get<std::int64_t>();
    }
    return SurfaceWindow{id};
  }
  return {};
}

void apply_surface_request(SurfaceStreams& s, const SurfaceRequest& r) {
  namespace pw = platform::windows;
  if (auto* m = std::get_if<SurfaceMonitor>(&r)) {
    if (s.closed()) return;
    s.stop(1);
    s.start_monitor(m->n);
    if (s.closed()) s.stop(1);
  } else if (auto* w = std::get_if<SurfaceWindow>(&r)) {
    auto id = static_cast<platform::capture::WindowId>(w->id);
    if (s.closed() || !winctl::is_listed_window(id)) return;
    s.stop(2);
    std::uint8_t two = 2;
    s.focus().compare_exchange_strong(two, 0);
    if (pw::is_iconic(id) && winctl::is_listed_window(id)) pw::show(id, pw::kRestore);
    winctl::bring_to_front(id);
    s.window().store(id);
    s.start_window(id);
    if (s.closed()) s.stop(2);
  } else if (auto* off = std::get_if<SurfaceOff>(&r)) {
    s.stop(off->slot == 2 ? 2 : 1);
    std::uint8_t same = off->slot;
    s.focus().compare_exchange_strong(same, 0);
  } else if (auto* f = std::get_if<SurfaceFocus>(&r)) {
    if (f->slot == 0) {
      s.focus().store(0);
      return;
    }
    if (s.running(f->slot == 1 ? 1 : 2)) {
      std::uint8_t to = f->slot < 2 ? f->slot : 2;
      std::uint8_t before = s.focus().exchange(to);
      if (f->slot != 1 && before != 2) winctl::bring_to_front(s.window().load());
    } else {
      s.focus().store(0);
    }
  }
}

}  // namespace services
