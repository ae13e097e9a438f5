#include <windows.h>

#include <shlobj.h>

#include <vector>

#include "base/text.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"

namespace platform {

std::u16string command_line() { return from_wide(GetCommandLineW()); }

std::optional<std::string> env_var(const char* name) {
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n + 1, 0);
  // A variable set to nothing reads as 0 characters with no error.
  SetLastError(ERROR_SUCCESS);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n + 1);
  if (got == 0) {
    if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
    return std::string();
  }
  if (got > n) return std::nullopt;
  auto text = qm::utf16_to_utf8(from_wide(std::wstring_view(buf.data(), got)));
  // An unpaired surrogate decodes to U+FFFD; such a value is not used.
  if (qm::utf8_to_utf16(text) != from_wide(std::wstring_view(buf.data(), got))) return std::nullopt;
  return text;
}

std::string program_file() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return qm::utf16_to_utf8(from_wide(std::wstring_view(buf.data(), n)));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path temp_folder() {
  using Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static Fn tp2 = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = tp2 ? tp2(MAX_PATH + 1, buf) : GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::filesystem::path> program_data_folder() {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && p && *p) out = std::filesystem::path(std::wstring(p));
  if (p) CoTaskMemFree(p);
  return out;
}

LocalTime local_time() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

unsigned long process_id() { return GetCurrentProcessId(); }

bool drive_is_fixed(char letter) {
  wchar_t root[4] = {static_cast<wchar_t>(letter), L':', L'\\', 0};
  return GetDriveTypeW(root) == DRIVE_FIXED;
}

}  // namespace platform
