#pragma once
// The monitor list.
#include <cstdint>
#include <string>
#include <vector>

namespace screens {

struct Screen {
  std::string label;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Sorted top to bottom, then left to right; may be empty.
std::vector<Screen> list();

struct FirstScreen {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
};
FirstScreen first_screen_and_cursor();

}  // namespace screens
