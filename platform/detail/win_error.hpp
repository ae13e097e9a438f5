#pragma once
// The system's own words for a Windows error code or HRESULT, for error texts
// and log lines. Windows build only.
#include <windows.h>

#include <string>

namespace platform::detail {

// "Access is denied." as the system words it, or "system error 5" when it has no text.
std::string system_message(DWORD code);
// "No such interface supported (0x80004002)", or the code alone.
std::string hr_text(HRESULT hr);

}  // namespace platform::detail
