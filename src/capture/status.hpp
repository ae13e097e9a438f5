#pragma once
// The pointer and screen status a capture loop publishes for its viewers.
// Writers raise the version only on a change; readers send when it moved.
#include <cstdint>
#include <optional>
#include <string>

#include "src/capture/frames.hpp"

namespace capture {

struct CursorSnapshot {
  bool on = false;
  double x = 0, y = 0;
  std::int32_t px = 0, py = 0;
  std::uint32_t w = 0, h = 0;
  std::uint64_t version = 0;
};

// Reads the pointer and publishes it relative to `rect` for a w x h picture.
void note_cursor(CursorState& c, Mono now, std::uint32_t w, std::uint32_t h, std::int32_t rx, std::int32_t ry,
                 std::int32_t rw, std::int32_t rh);
// Stores and publishes by the dead band (0.001) and the 8 ms coalescing.
void set_cursor(CursorState& c, Mono now, bool on, double x, double y, std::int32_t px, std::int32_t py,
                std::uint32_t w, std::uint32_t h);
// The reader's tick: completes a coalesced publication, and answers what to
// send: a moved version, or a still visible pointer again after 250 ms.
std::optional<CursorSnapshot> cursor_to_send(CursorState& c, Mono now, std::uint64_t& last_sent);

void publish_screen(ScreenStatus& s, std::string label, std::uint64_t index, std::uint64_t count, bool off);

}  // namespace capture
