#pragma once
// The process's resource counts for the line a session's teardown writes.
#include <cstdint>

namespace platform {

struct ProcessCounters {
  std::uint32_t handles = 0;
  std::uint32_t threads = 0;
  std::uint32_t gdi_objects = 0;
  std::uint32_t user_objects = 0;
};

// Each count is 0 when it cannot be read. Windows: open handles, the
// process's threads in a thread snapshot, GDI and USER objects. The
// stand-in: open descriptors and threads from procfs, no GDI or USER objects.
ProcessCounters process_counters();

}  // namespace platform
