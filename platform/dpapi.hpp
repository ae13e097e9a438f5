#pragma once
// Sealing bytes to the Windows account (DPAPI), with no extra entropy and no
// prompt.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/text.hpp"

namespace platform {

// The system's blob for `plain`; none when the call failed. The blob may be
// empty if the system says so; callers decide what that means.
std::optional<qm::Bytes> dpapi_protect(std::span<const std::uint8_t> plain, std::u16string_view description);
// The plain bytes of a blob this account sealed; none otherwise.
std::optional<qm::Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in binds its blobs to `account`; a blob of another account does
// not open. It can fail either call or give an empty blob.
struct DpapiSteer {
  std::uint64_t account = 1;
  bool fail_protect = false;
  bool empty_protect = false;
  bool fail_unprotect = false;
};
void steer_dpapi(DpapiSteer s);
int dpapi_unprotect_calls();
#endif

}  // namespace platform
