#include <windows.h>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/dynlib.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {
using platform::detail::system_message;
}  // namespace

qm::Result<void*> load_library_system_deps(const std::filesystem::path& p) {
  HMODULE h = LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) return qm::fail(system_message(GetLastError()));
  return reinterpret_cast<void*>(h);
}

qm::Result<void*> load_library(const std::filesystem::path& p) {
  DWORD old = 0;
  BOOL set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old);
  HMODULE h = LoadLibraryExW(p.c_str(), nullptr, 0);
  DWORD err = GetLastError();
  if (set) SetThreadErrorMode(old, nullptr);
  if (!h) return qm::fail(system_message(err));
  return reinterpret_cast<void*>(h);
}

void free_library(void* lib) {
  if (lib) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

void* library_symbol(void* lib, const char* name) {
  if (!lib) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

ReadLockedFile::~ReadLockedFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<ReadLockedFile> ReadLockedFile::open(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<ReadLockedFile> f(new ReadLockedFile());
  f->handle_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

qm::Result<qm::Bytes> ReadLockedFile::read_all() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return qm::fail(system_message(GetLastError()));
  qm::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return qm::fail(system_message(GetLastError()));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string ReadLockedFile::final_path() {
  wchar_t buf[1024];
  DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle_), buf, 1024, 0);
  if (n < 1 || n > 1023) return {};
  std::wstring w(buf, n);
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    w = L"\\\\" + w.substr(8);
  } else if (w.rfind(L"\\\\?\\", 0) == 0) {
    w = w.substr(4);
  }
  return qm::utf16_to_utf8(from_wide(w));
}

}  // namespace platform
