#include "src/e2e/key_material.hpp"

#include <array>

#include "base/text.hpp"
#include "platform/rng.hpp"

namespace e2e {

void random_bytes(std::span<std::uint8_t> out) { platform::random_bytes(out); }

std::pair<std::string, std::string> new_key_material() {
  std::array<std::uint8_t, 32> a, b;
  random_bytes(a);
  random_bytes(b);
  return {qm::to_hex(a), qm::to_hex(b)};
}

}  // namespace e2e
