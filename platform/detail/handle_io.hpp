#pragma once
// Whole-buffer writes and bounded reads on an open file handle, for the
// Windows file facilities. Windows build only.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/text.hpp"

namespace platform::detail {

// Writes every byte, in steps WriteFile accepts; false (GetLastError set)
// when a step fails or writes nothing.
bool write_all(HANDLE h, std::span<const std::uint8_t> bytes);

struct HandleRead {
  bool ok = false;
  bool too_large = false;  // the file holds more than the limit
  DWORD error = 0;         // ReadFile's error when neither ok nor too_large
  qm::Bytes data;          // empty unless ok
};

// Reads from the handle's position to the end, never holding more than
// `limit` bytes.
HandleRead read_to_end(HANDLE h, std::size_t limit);

}  // namespace platform::detail
