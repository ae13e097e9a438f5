#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/wide.hpp"

namespace platform {

std::optional<std::string> sddl_of(const std::filesystem::path& p) {
  constexpr SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.wstring();
  DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS || !sd) return std::nullopt;
  LPWSTR text = nullptr;
  ULONG len = 0;
  BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, &len);
  LocalFree(sd);
  if (!ok || !text) return std::nullopt;
  std::u16string u = from_wide(text);
  LocalFree(text);
  std::string s = qm::utf16_to_utf8(u);
  if (qm::utf8_to_utf16(s) != u) return std::nullopt;
  return s;
}

FolderCreate create_folder_with_sddl(const std::filesystem::path& p, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = to_wide(qm::utf8_to_utf16(sddl));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return {FolderCreate::failed, last_error_message()};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL ok = CreateDirectoryW(p.c_str(), &sa);
  DWORD err = ok ? 0 : GetLastError();
  LocalFree(sd);
  if (ok) return {FolderCreate::created, {}};
  if (err == ERROR_ALREADY_EXISTS) return {FolderCreate::exists, {}};
  SetLastError(err);
  return {FolderCreate::failed, last_error_message()};
}

}  // namespace platform
