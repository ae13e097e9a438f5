#pragma once
// Conversions between the host's UTF-16 texts and the wide strings of the
// Windows API (wchar_t is a UTF-16 unit there).
#include <string>
#include <string_view>

namespace platform {

inline std::wstring to_wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
inline std::u16string from_wide(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }
// Up to the first NUL of a zero-terminated buffer.
inline std::u16string from_wide(const wchar_t* s) { return s ? from_wide(std::wstring_view(s)) : std::u16string(); }

}  // namespace platform
