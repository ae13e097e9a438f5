#include "src/guest/guest.hpp"

#include "base/text.hpp"
#include "src/e2e/key_material.hpp"

namespace guest {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

GuestStore& store() {
  static GuestStore s;
  return s;
}

std::string random_hex(std::size_t n) {
  qm::Bytes b(n);
  e2e::random_bytes(b);
  return qm::to_hex(b);
}

}  // namespace guest
