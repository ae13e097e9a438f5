#include "platform/process_counters.hpp"

#include <filesystem>
#include <system_error>

namespace platform {

namespace {
std::uint32_t entries(const char* dir) {
  std::error_code ec;
  std::uint32_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}
}  // namespace

ProcessCounters process_counters() {
  ProcessCounters c;
  c.handles = entries("/proc/self/fd");
  c.threads = entries("/proc/self/task");
  return c;
}

}  // namespace platform
