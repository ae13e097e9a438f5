#pragma once
// The user's Startup folder and the targets of the shortcuts in it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The known folder Startup of the current user; none when the system gives
// none or an empty or invalid path.
std::optional<std::string> startup_folder();

// (shortcut path, target path) for each ".lnk" file directly in `folder`
// whose target the shell link object can read; COM is set up on this thread
// for the listing and released again.
std::vector<std::pair<std::string, std::string>> startup_shortcuts(const std::string& folder);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in's Startup folder; its shortcuts are ".lnk" files whose text is
// the target path.
void steer_startup_folder(std::optional<std::string> folder);
#endif

}  // namespace platform
