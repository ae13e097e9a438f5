#include "platform/process_counters.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace platform {

ProcessCounters process_counters() {
  ProcessCounters c;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) c.handles = handles;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    DWORD me = GetCurrentProcessId();
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    std::uint32_t n = 0;
    if (Thread32First(snap, &te)) {
      do {
        if (te.th32OwnerProcessID == me) ++n;
        te.dwSize = sizeof te;
      } while (Thread32Next(snap, &te));
    }
    CloseHandle(snap);
    c.threads = n;
  }
  c.gdi_objects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  c.user_objects = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  return c;
}

}  // namespace platform
