#pragma once
// The two system tools the start-as-administrator code runs.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace admin_start {

struct ToolOutput {
  std::string text;  // standard output then standard error, or why it did not run
  int code = -1;     // exit code; -1 when the tool did not run
};

// A tool that has not ended after this long is ended and counts as not run;
// schtasks and reg answer in well under a second.
inline constexpr std::chrono::seconds kToolLimit{60};

// Runs "schtasks" or "reg" (and nothing else) from the system folder without
// a window, with an empty standard input and an environment of only
// SystemRoot and windir.
ToolOutput run_tool(std::string_view name, const std::vector<std::string>& args);
std::vector<std::string> owned_args(std::initializer_list<std::string_view> args);

}  // namespace admin_start
