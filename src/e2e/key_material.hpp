#pragma once
// The key pair behind end-to-end encrypted website calls, and the random
// source the end-to-end code draws from.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace e2e {

// Fills `out` from the system generator; a machine without one stops the
// process ("system rng").
void random_bytes(std::span<std::uint8_t> out);

// (secret, pre-shared key): two independent 32-byte values as hex.
std::pair<std::string, std::string> new_key_material();

}  // namespace e2e
