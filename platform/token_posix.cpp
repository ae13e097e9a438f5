// Stand-in: a non-elevated local account named after the Unix user; the SID
// is made from the uid so it keeps the Windows form.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/token.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::optional<std::optional<std::string>> g_sid;
}  // namespace

bool token_elevated() {
#ifdef QM_TEST_HOOKS
  const char* v = std::getenv("QUILLMERE_TEST_ELEVATED");
  return v && std::string(v) == "1";
#else
  return false;
#endif
}

std::optional<std::string> token_user_sid() {
  {
    std::lock_guard lk(g_mu);
    if (g_sid) return *g_sid;
  }
  return "S-1-5-21-1000-1000-1000-" + std::to_string(geteuid());
}

std::optional<AccountName> token_account() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_name[0]) return std::nullopt;
  return AccountName{"LOCAL", found->pw_name};
}

#ifdef QM_TEST_HOOKS
void steer_token_sid(std::optional<std::optional<std::string>> sid) {
  std::lock_guard lk(g_mu);
  g_sid = std::move(sid);
}
#endif

}  // namespace platform
