#include <windows.h>

#include <cstring>

#include "platform/clipboard.hpp"

namespace platform::clipboard {

std::u16string read_text(std::size_t big_units) {
  if (!OpenClipboard(nullptr)) return {};
  std::u16string out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
      SIZE_T bytes = GlobalSize(h);
      std::size_t limit = bytes < big_units * 2 ? bytes / 2 : big_units;
      std::size_t n = 0;
      while (n < limit && p[n] != 0) ++n;
      out.assign(p, n);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

bool write_text(std::u16string_view units) {
  std::size_t count = units.size() + 1;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, count * 2);
  if (!mem) return false;
  auto* p = static_cast<char16_t*>(GlobalLock(mem));
  if (!p) {
    GlobalFree(mem);
    return false;
  }
  std::memcpy(p, units.data(), units.size() * 2);
  p[units.size()] = 0;
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(mem);
    return false;
  }
  bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  CloseClipboard();
  if (!ok) GlobalFree(mem);  // after a successful set the block is the system's
  return ok;
}

}  // namespace platform::clipboard
