#include <windows.h>

#include "base/text.hpp"
#include "platform/detail/child_job.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/cmdline.hpp"
#include "platform/tools.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

std::optional<std::string> folder_from(UINT (*call)(LPWSTR, UINT)) {
  wchar_t buf[260] = {};
  UINT n = call(buf, 260);
  if (n == 0 || n >= 260) return std::nullopt;
  return qm::utf16_to_utf8(from_wide(std::wstring_view(buf, n)));
}

using platform::detail::system_message;

struct Reader {
  HANDLE pipe = nullptr;
  std::string bytes;
};

DWORD WINAPI read_all(LPVOID p) {
  auto* r = static_cast<Reader*>(p);
  char buf[4096];
  DWORD got = 0;
  // Bounded so a tool that floods its output cannot exhaust the host.
  while (ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) && got > 0)
    if (r->bytes.size() < (16u << 20)) r->bytes.append(buf, got);
  return 0;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::optional<std::string> system_folder() { return folder_from(GetSystemDirectoryW); }
std::optional<std::string> windows_folder() { return folder_from(GetSystemWindowsDirectoryW); }

ToolRun run_program(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit) {
  ToolRun r;
  std::vector<std::u16string> all{qm::utf8_to_utf16(exe)};
  for (auto& a : args) all.push_back(qm::utf8_to_utf16(a));
  std::wstring line = to_wide(join_command_line(all));
  std::wstring block;
  for (auto& [k, v] : env) block += to_wide(qm::utf8_to_utf16(k + "=" + v)) + L'\0';
  block += L'\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w, in;
  if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0)) {
    r.message = system_message(GetLastError());
    return r;
  }
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (in.h == INVALID_HANDLE_VALUE) {
    r.message = system_message(GetLastError());
    return r;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out_w.h;
  si.hStdError = err_w.h;
  PROCESS_INFORMATION pi{};
  std::wstring app = to_wide(qm::utf8_to_utf16(exe));
  // Ended with the host, whenever and however the host ends. It inherits
  // its three standard handles alone: not the host's sockets, nor the pipes
  // of another tool run at the same time (whose reader would then wait for
  // this tool's end too).
  const HANDLE own[] = {in.h, out_w.h, err_w.h};
  if (!platform::detail::create_child_in_job(app.c_str(), line.data(), own, 3,
                                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), si, pi)) {
    r.message = system_message(GetLastError());
    return r;
  }
  r.started = true;
  Handle proc{pi.hProcess}, thread{pi.hThread};
  // Our copies of the write ends go, so the readers see the end when the
  // tool (and whatever it started) lets go of them.
  CloseHandle(out_w.h);
  out_w.h = nullptr;
  CloseHandle(err_w.h);
  err_w.h = nullptr;
  Reader ro{out_r.h, {}}, re{err_r.h, {}};
  Handle t1{CreateThread(nullptr, 0, read_all, &ro, 0, nullptr)};
  Handle t2{CreateThread(nullptr, 0, read_all, &re, 0, nullptr)};
  DWORD w = WaitForSingleObject(proc.h, static_cast<DWORD>(limit.count()));
  if (w != WAIT_OBJECT_0) {
    TerminateProcess(proc.h, 1);
    WaitForSingleObject(proc.h, 5000);
    r.message = "the tool did not finish in time";
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(proc.h, &code)) r.code = static_cast<int>(code);
  }
  // A child the tool left behind may still hold the pipes: give the readers
  // a moment, then cut them off.
  for (HANDLE t : {t1.h, t2.h}) {
    if (!t) continue;
    if (WaitForSingleObject(t, 2000) != WAIT_OBJECT_0) {
      CancelSynchronousIo(t);
      WaitForSingleObject(t, 2000);
    }
  }
  if (w != WAIT_OBJECT_0) r.code = -1;
  r.out = qm::utf16_to_utf8(qm::utf8_to_utf16(ro.bytes));
  r.err = qm::utf16_to_utf8(qm::utf8_to_utf16(re.bytes));
  return r;
}

std::optional<std::string> start_program(const std::string& exe) {
  std::wstring app = to_wide(qm::utf8_to_utf16(exe));
  std::wstring line = to_wide(quote_argument(qm::utf8_to_utf16(exe)));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return system_message(GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
}

}  // namespace platform
