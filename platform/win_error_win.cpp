#include "platform/detail/win_error.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "platform/wide.hpp"

namespace platform::detail {
namespace {

std::string format_message(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s;
  if (n && text) s = std::string(qm::trim(qm::utf16_to_utf8(from_wide(std::wstring_view(text, n)))));
  if (text) LocalFree(text);
  return s;
}

}  // namespace

std::string system_message(DWORD code) {
  std::string s = format_message(code);
  return s.empty() ? "system error " + std::to_string(code) : s;
}

std::string hr_text(HRESULT hr) {
  std::string s = format_message(static_cast<DWORD>(hr));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return s.empty() ? std::string(code) : s + " (" + code + ")";
}

}  // namespace platform::detail
