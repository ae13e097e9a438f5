#pragma once
// The Windows command-line split, done by the host itself.
#include <string>
#include <string_view>
#include <vector>

namespace main {
// The program's name first, then every argument.
std::vector<std::u16string> split_command_line(std::u16string_view line);
}  // namespace main
