#include <windows.h>
#include <shellapi.h>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/runas.hpp"
#include "platform/wide.hpp"

namespace platform {

ElevatedRun run_elevated(const std::string& exe, const std::u16string& params, std::chrono::milliseconds limit) {
  ElevatedRun r;
  std::wstring file = to_wide(qm::utf8_to_utf16(exe));
  std::wstring args = to_wide(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error dialog of the shell's own: a failure comes back as a text for
  // the page instead of a box that would hold the job.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = args.c_str();
  info.lpDirectory = nullptr;
  info.hwnd = nullptr;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    DWORD e = GetLastError();
    if (HRESULT_FROM_WIN32(e) == static_cast<HRESULT>(0x800704C7)) {
      r.kind = ElevatedRun::declined;
      return r;
    }
    r.message = platform::detail::system_message(e);
    r.kind = ElevatedRun::start_failed;
    return r;
  }
  if (!info.hProcess || info.hProcess == INVALID_HANDLE_VALUE) {
    r.kind = ElevatedRun::no_process;
    return r;
  }
  if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    CloseHandle(info.hProcess);
    r.kind = ElevatedRun::timed_out;
    return r;
  }
  DWORD code = 0;
  bool got = GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (!got) {
    r.kind = ElevatedRun::no_exit_code;
    return r;
  }
  r.kind = ElevatedRun::ended;
  r.code = static_cast<int>(code);
  return r;
}

}  // namespace platform
