#pragma once
// Building a Windows command line from arguments, so that the usual split
// gives each argument back unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument, quoted only when it needs it (empty, or holding a blank, a tab
// or a double quote).
std::u16string quote_argument(std::u16string_view arg);
// The program's name (quoted when it holds a blank or tab) followed by the
// quoted arguments, one blank between each.
std::u16string join_command_line(const std::vector<std::u16string>& args);

}  // namespace platform
