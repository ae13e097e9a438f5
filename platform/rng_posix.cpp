// Stand-in: the kernel generator serves as both sources.
#include <sys/random.h>

#include <cerrno>

#include "platform/rng.hpp"

namespace platform {
namespace {
bool fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::uint32_t rng_preferred(std::span<std::uint8_t> out) { return fill(out) ? 0 : 0xC0000001u; }
bool rng_legacy(std::span<std::uint8_t> out) { return fill(out); }

}  // namespace platform
