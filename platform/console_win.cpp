#include <windows.h>

#include <string>

#include "platform/console.hpp"
#include "platform/wide.hpp"

namespace platform {

void set_console_title(std::u16string_view title) {
  std::wstring t = to_wide(title);
  SetConsoleTitleW(t.c_str());
}

void set_dpi_awareness_v2() {
  // Looked up at run time: older systems do not have the call.
  using Fn = BOOL(WINAPI*)(HANDLE);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (fn) fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
}

}  // namespace platform
