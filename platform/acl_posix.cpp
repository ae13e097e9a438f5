#include <sys/stat.h>

#include <mutex>

#include "platform/acl.hpp"

namespace platform {
namespace {
std::mutex g_mu;
bool g_missing = false;
#ifdef QM_TEST_HOOKS
// Kept for the tests only: a shipped stand-in would grow it for the
// process's whole life.
std::vector<std::vector<std::string>> g_calls;
#endif
}  // namespace

std::optional<std::filesystem::path> acl_tool() {
  std::lock_guard lk(g_mu);
  if (g_missing) return std::nullopt;
  return std::filesystem::path("icacls.exe");
}

bool run_acl_tool(const std::filesystem::path&, const std::vector<std::string>& args) {
#ifdef QM_TEST_HOOKS
  {
    std::lock_guard lk(g_mu);
    g_calls.push_back(args);
  }
#endif
  if (args.size() < 4) return true;
  bool folder = args[3].find("(OI)(CI)") != std::string::npos;
  ::chmod(args[0].c_str(), folder ? 0700 : 0600);
  return true;
}

#ifdef QM_TEST_HOOKS
void steer_acl_tool_missing(bool missing) {
  std::lock_guard lk(g_mu);
  g_missing = missing;
}
std::vector<std::vector<std::string>> acl_calls() {
  std::lock_guard lk(g_mu);
  return g_calls;
}
void clear_acl_calls() {
  std::lock_guard lk(g_mu);
  g_calls.clear();
}
#endif

}  // namespace platform
