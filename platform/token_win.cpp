#include <windows.h>

#include <sddl.h>

#include <vector>

#include "base/text.hpp"
#include "platform/token.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

// The TokenUser block of this process, or empty.
std::vector<unsigned char> token_user() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  DWORD size = 0;
  GetTokenInformation(tok, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf;
  if (size > 0 && size <= 4096) {
    buf.resize(size);
    if (!GetTokenInformation(tok, TokenUser, buf.data(), size, &size)) buf.clear();
  }
  CloseHandle(tok);
  return buf;
}

}  // namespace

bool token_elevated() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  TOKEN_ELEVATION e{};
  DWORD len = 0;
  bool ok = GetTokenInformation(tok, TokenElevation, &e, sizeof e, &len) && e.TokenIsElevated != 0;
  CloseHandle(tok);
  return ok;
}

std::optional<std::string> token_user_sid() {
  auto buf = token_user();
  if (buf.empty()) return std::nullopt;
  auto* tu = reinterpret_cast<TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(tu->User.Sid, &text) || !text) return std::nullopt;
  std::string s = qm::utf16_to_utf8(from_wide(text));
  LocalFree(text);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<AccountName> token_account() {
  auto buf = token_user();
  if (buf.empty()) return std::nullopt;
  auto* tu = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD name_len = 0, domain_len = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, tu->User.Sid, nullptr, &name_len, nullptr, &domain_len, &use);
  if (name_len < 1 || name_len > 256 || domain_len > 256) return std::nullopt;
  std::vector<wchar_t> name(name_len + 1, 0), domain(domain_len + 1, 0);
  if (!LookupAccountSidW(nullptr, tu->User.Sid, name.data(), &name_len, domain.data(), &domain_len, &use))
    return std::nullopt;
  return AccountName{qm::utf16_to_utf8(from_wide(domain.data())), qm::utf16_to_utf8(from_wide(name.data()))};
}

}  // namespace platform
