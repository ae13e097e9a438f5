#include "platform/rng.hpp"

#include <atomic>
#include <cstdlib>

#include "base/log.hpp"

namespace platform {
namespace {
#ifdef QM_TEST_HOOKS
std::atomic<bool> g_fail_preferred{false};
std::atomic<bool> g_fail_legacy{false};
#endif
constexpr std::uint32_t kFirstErrorStatus = 0xC0000000u;
}  // namespace

#ifdef QM_TEST_HOOKS
void steer_rng(RngSteer s) {
  g_fail_preferred = s.fail_preferred;
  g_fail_legacy = s.fail_legacy;
}
#endif

bool try_random(std::span<std::uint8_t> out) {
  bool preferred_ok;
#ifdef QM_TEST_HOOKS
  preferred_ok = !g_fail_preferred && rng_preferred(out) < kFirstErrorStatus;
#else
  preferred_ok = rng_preferred(out) < kFirstErrorStatus;
#endif
  if (preferred_ok) return true;
#ifdef QM_TEST_HOOKS
  if (g_fail_legacy) return false;
#endif
  return rng_legacy(out);
}

void random_bytes(std::span<std::uint8_t> out) {
  if (try_random(out)) return;
  qm::err_line("system rng");
  // A host that cannot make keys must not go on with guessable ones.
  std::_Exit(70);
}

}  // namespace platform
