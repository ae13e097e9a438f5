#pragma once
// The monitor list: the GDI monitors matched to the DXGI outputs that can
// duplicate them, built afresh on every call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.hpp"

namespace screens {

struct Screen {
  std::string id;     // adapter:output:x,y,widthxheight
  std::string label;  // "Screen n of count · DISPLAY1"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t adapter = 0;
  std::uint32_t output = 0;
  bool no_output = true;  // only a GDI copy can capture it
};

// Sorted top to bottom, then left to right; may be empty. Never fails.
std::vector<Screen> list();

// The same list made from one reading of the system's monitors and outputs.
std::vector<Screen> build(const platform::capture::DisplayView& view);

// A device name as the system keeps it (up to 32 units, NUL-ended), or
// "Display" when empty.
std::string device_name(std::u16string_view units);
// The text after the last backslash.
std::string_view label_part(std::string_view device);

struct FirstScreen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t cursor_x = 0;  // relative to the first screen's corner, not clamped
  std::int32_t cursor_y = 0;
};
FirstScreen first_screen_and_cursor();

}  // namespace screens
