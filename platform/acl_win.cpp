#include <windows.h>

#include <vector>

#include "base/text.hpp"
#include "platform/acl.hpp"
#include "platform/cmdline.hpp"
#include "platform/detail/child_job.hpp"
#include "platform/wide.hpp"

namespace platform {

std::optional<std::filesystem::path> acl_tool() {
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n < 1 || n > 259) return std::nullopt;
  std::filesystem::path tool = std::filesystem::path(std::wstring(dir, n)) / L"icacls.exe";
  DWORD a = GetFileAttributesW(tool.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return tool;
}

bool run_acl_tool(const std::filesystem::path& tool, const std::vector<std::string>& args) {
  std::vector<std::u16string> all{from_wide(tool.wstring())};
  for (auto& a : args) all.push_back(qm::utf8_to_utf16(a));
  std::wstring line = to_wide(join_command_line(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A host that is ended during a save takes the tool with it.
  if (!detail::create_child_in_job(tool.c_str(), line.data(), nullptr, 0, CREATE_NO_WINDOW, nullptr, si, pi)) return false;
  // icacls answers in well under a second; one that hangs must not hold the
  // settings save (and whatever waits on it) for good.
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace platform
