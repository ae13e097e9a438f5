#include "src/capture/status.hpp"

#include <algorithm>
#include <cmath>

#include "platform/capture.hpp"

namespace capture {

using namespace std::chrono_literals;

namespace {
CursorSnapshot snapshot(const CursorState& c) { return {c.on, c.x, c.y, c.px, c.py, c.w, c.h, c.version}; }
}  // namespace

void note_cursor(CursorState& c, Mono now, std::uint32_t w, std::uint32_t h, std::int32_t rx, std::int32_t ry,
                 std::int32_t rw, std::int32_t rh) {
  auto p = platform::capture::cursor_pos();
  if (!p) return;
  std::int32_t px = p->x - rx, py = p->y - ry;
  if (rw <= 0 || rh <= 0 || px < 0 || py < 0 || px >= rw || py >= rh) {
    set_cursor(c, now, false, 0, 0, 0, 0, w, h);
    return;
  }
  if (w == 0 || h == 0) return;
  double x = std::clamp(static_cast<double>(px) / w, 0.0, 1.0);
  double y = std::clamp(static_cast<double>(py) / h, 0.0, 1.0);
  set_cursor(c, now, true, x, y, px, py, w, h);
}

void set_cursor(CursorState& c, Mono now, bool on, double x, double y, std::int32_t px, std::int32_t py,
                std::uint32_t w, std::uint32_t h) {
  std::lock_guard lk(c.mu);
  if (c.version != 0 && on && c.on == on && c.w == w && c.h == h && std::fabs(x - c.x) < 0.001 &&
      std::fabs(y - c.y) < 0.001)
    return;
  c.on = on, c.x = x, c.y = y, c.px = px, c.py = py, c.w = w, c.h = h;
  if (on && (now < c.published || now - c.published < 8ms)) {
    c.pending = true;
    return;
  }
  c.published = now;
  c.pending = false;
  ++c.version;
}

std::optional<CursorSnapshot> cursor_to_send(CursorState& c, Mono now, std::uint64_t& last_sent) {
  std::lock_guard lk(c.mu);
  if (c.pending && now >= c.published && now - c.published >= 8ms) {
    c.published = now;
    c.pending = false;
    ++c.version;
  }
  if (c.version != last_sent) {
    last_sent = c.version;
    return snapshot(c);
  }
  if (c.on && now >= c.published && now - c.published >= 250ms) {
    c.published = now;
    return snapshot(c);
  }
  return std::nullopt;
}

void publish_screen(ScreenStatus& s, std::string label, std::uint64_t index, std::uint64_t count, bool off) {
  std::lock_guard lk(s.mu);
  if (s.index == index && s.count == count && s.off == off && s.label == label) return;
  s.label = std::move(label);
  s.index = index;
  s.count = count;
  s.off = off;
  ++s.version;
}

}  // namespace capture
