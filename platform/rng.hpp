#pragma once
// The system's random generators. Nothing else in the host makes random bytes.
#include <cstdint>
#include <span>

namespace platform {

// The system's preferred generator; gives its status word, where 0xC0000000
// and above mean failure (success and warning statuses lie below).
std::uint32_t rng_preferred(std::span<std::uint8_t> out);
// The older generator, asked only when the preferred one failed; true when it
// filled the buffer.
bool rng_legacy(std::span<std::uint8_t> out);

// Fills `out` from the preferred generator, else from the older one; false
// when neither worked (the buffer then holds nothing to use).
bool try_random(std::span<std::uint8_t> out);
// As try_random, but a machine without a working generator stops the process
// with "system rng": no value is ever made from another source.
void random_bytes(std::span<std::uint8_t> out);

#ifdef QM_TEST_HOOKS
// Test builds can make either generator fail, on every platform.
struct RngSteer {
  bool fail_preferred = false;
  bool fail_legacy = false;
};
void steer_rng(RngSteer s);
#endif

}  // namespace platform
