#include <windows.h>
#include <shellapi.h>

#include "base/text.hpp"
#include "platform/desktop.hpp"

namespace platform::desktop {
namespace {
bool (*g_handler)(unsigned) = nullptr;
BOOL WINAPI on_console_event(DWORD event) { return g_handler && g_handler(event) ? TRUE : FALSE; }
}  // namespace

unsigned dpi_for_system() { return GetDpiForSystem(); }

void install_console_ctrl_handler(bool (*handler)(unsigned event)) {
  g_handler = handler;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void open_url(std::string_view url) {
  std::u16string w = qm::utf8_to_utf16(url);
  ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(w.c_str()), nullptr, nullptr, SW_SHOWNORMAL);
}

void name_this_thread(std::u16string_view name) {
  // Looked up at run time: older import libraries do not carry it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto f = k ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")))
             : nullptr;
  if (!f) return;
  std::u16string n(name);
  f(GetCurrentThread(), reinterpret_cast<const wchar_t*>(n.c_str()));
}

}  // namespace platform::desktop
