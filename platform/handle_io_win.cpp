#include "platform/detail/handle_io.hpp"

#include <algorithm>

namespace platform::detail {

bool write_all(HANDLE h, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20)), put = 0;
    if (!WriteFile(h, bytes.data() + done, step, &put, nullptr)) return false;
    if (put == 0) {
      // A write that moves nothing would loop for ever.
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += put;
  }
  return true;
}

HandleRead read_to_end(HANDLE h, std::size_t limit) {
  HandleRead r;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      r.error = GetLastError();
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    if (std::size_t(n) > limit - r.data.size()) {
      r.too_large = true;
      r.data.clear();
      return r;
    }
    r.data.insert(r.data.end(), buf, buf + n);
  }
  r.ok = true;
  return r;
}

}  // namespace platform::detail
