#include "platform/elevated.hpp"

#include "platform/system.hpp"
#include "platform/token.hpp"

namespace platform {
namespace {
bool compute() {
#ifdef QM_TEST_HOOKS
  // Under wine every process is elevated; test builds can run as a copy that
  // is not, so both modes can be tried there.
  if (platform::env_var("QUILLMERE_TEST_NOT_ELEVATED") == "1") return false;
#endif
  return platform::token_elevated();
}
}  // namespace

ElevatedFlag::operator bool() const {
  static const bool value = compute();
  return value;
}

}  // namespace platform
