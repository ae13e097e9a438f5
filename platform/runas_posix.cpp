// Stand-in: no elevation prompt; tests answer in its place.
#include <mutex>

#include "platform/runas.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::function<ElevatedRun(const std::string&, const std::u16string&)> g_fn;
}  // namespace

ElevatedRun run_elevated(const std::string& exe, const std::u16string& params, std::chrono::milliseconds) {
  std::function<ElevatedRun(const std::string&, const std::u16string&)> f;
  {
    std::lock_guard lk(g_mu);
    f = g_fn;
  }
  if (f) return f(exe, params);
  return {ElevatedRun::start_failed, 0, "no elevation prompt here"};
}

#ifdef QM_TEST_HOOKS
void steer_run_elevated(std::function<ElevatedRun(const std::string&, const std::u16string&)> f) {
  std::lock_guard lk(g_mu);
  g_fn = std::move(f);
}
#endif

}  // namespace platform
