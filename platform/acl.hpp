#pragma once
// The system's access-control tool (icacls.exe), run without a window.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The tool in the system folder (whose name must be 1 to 259 characters);
// none when the folder or the tool is missing.
std::optional<std::filesystem::path> acl_tool();

// Runs the tool on `args` (UTF-8 texts) without a window and waits for it to
// end; its exit code and output are not looked at. False when it did not start.
bool run_acl_tool(const std::filesystem::path& tool, const std::vector<std::string>& args);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in applies the grant as file modes (a folder grant 0700, a file
// grant 0600) and records every call's arguments.
void steer_acl_tool_missing(bool missing);
std::vector<std::vector<std::string>> acl_calls();
void clear_acl_calls();
#endif

}  // namespace platform
