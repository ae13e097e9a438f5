#include "src/e2e/key_material.hpp"

#include <array>

#include "base/text.hpp"
#include "platform/rng.hpp"

namespace e2e {

void random_bytes(std::span<std::uint8_t> out) { platform::random_bytes(out); }

std::string to_hex(std::span<const std::uint8_t, 32> bytes) { return qm::to_hex(bytes); }

std::pair<std::string, std::string> new_key_material() {
  std::array<std::uint8_t, 32> a, b;
  random_bytes(a);
  random_bytes(b);
  return {to_hex(a), to_hex(b)};
}

}  // namespace e2e
