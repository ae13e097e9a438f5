#include "src/auth/new_token.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "platform/rng.hpp"

namespace auth {
std::string new_token() {
  std::array<std::uint8_t, 32> b;
  platform::random_bytes(b);
  return qm::to_hex(b);
}
}  // namespace auth
