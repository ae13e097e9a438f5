// ICU answers the properties and the case mapping (Debian's libicu).
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/unicode.hpp"

namespace platform {

bool is_letter_or_number(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_alphabetic_or_number(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string full_lower(std::string_view utf8) {
  // ICU replaces invalid bytes; keep them instead by lowering only the valid
  // runs between them.
  std::string out;
  std::size_t i = 0, run = 0;
  auto flush = [&](std::size_t end) {
    if (end <= run) return;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data() + run, static_cast<int32_t>(end - run)));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
  };
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= utf8.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      char32_t c = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      static constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = c >= least[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (!ok) {
      flush(i);
      out += utf8[i];
      run = ++i;
      continue;
    }
    i += len;
  }
  flush(i);
  return out;
}

}  // namespace platform
