#include <windows.h>

#include <bcrypt.h>

#include "platform/rng.hpp"

namespace platform {

std::uint32_t rng_preferred(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  NTSTATUS s = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return static_cast<std::uint32_t>(s);
}

bool rng_legacy(std::span<std::uint8_t> out) {
  using Fn = BOOLEAN(WINAPI*)(PVOID, ULONG);
  static Fn fn = [] {
    HMODULE m = LoadLibraryW(L"advapi32.dll");
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "SystemFunction036"))) : nullptr;
  }();
  if (!fn) return false;
  return fn(out.data(), static_cast<ULONG>(out.size())) != FALSE;
}

}  // namespace platform
