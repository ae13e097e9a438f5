#include "ice/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace ice {

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Without a working generator no credential would be safe to hand out.
    qm::err_line("Quillmere: the system random source failed");
    std::abort();
  }
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b;
  random_fill(b);
  std::uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

std::uint16_t random_u16() {
  std::array<std::uint8_t, 2> b;
  random_fill(b);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::string random_string(std::size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  // Bytes at or above the largest multiple of the alphabet size are redrawn.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::array<std::uint8_t, 64> pool;
  std::size_t used = pool.size();
  while (out.size() < n) {
    if (used == pool.size()) {
      random_fill(pool);
      used = 0;
    }
    unsigned b = pool[used++];
    if (b >= limit) continue;
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

}  // namespace ice
