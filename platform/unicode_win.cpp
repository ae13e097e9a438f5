// The system's character types and its invariant lower-case mapping; the two
// context rules of special casing that LCMapStringEx leaves out (final sigma,
// capital dotted I) are applied around it.
#include <windows.h>

#include "base/text.hpp"
#include "platform/unicode.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

WORD char_type(DWORD kind, char32_t c) {
  wchar_t u[2];
  int n = 1;
  if (c >= 0x10000) {
    u[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    u[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    u[0] = static_cast<wchar_t>(c);
  }
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(kind, u, n, types)) return 0;
  return types[0];
}

bool letter_or_digit(char32_t c) { return (char_type(CT_CTYPE1, c) & (C1_ALPHA | C1_DIGIT)) != 0; }

// Marks and apostrophes that the final-sigma rule looks through.
bool case_ignorable(char16_t u) {
  if (u == u'\'' || u == 0x2019 || u == 0xB7 || u == 0x2E) return true;
  WORD t3 = 0;
  wchar_t w = static_cast<wchar_t>(u);
  return GetStringTypeW(CT_CTYPE3, &w, 1, &t3) && (t3 & C3_NONSPACING);
}

bool cased_unit(char16_t u) {
  if (u >= 0xD800 && u <= 0xDFFF) return false;
  return (char_type(CT_CTYPE1, u) & (C1_UPPER | C1_LOWER)) != 0;
}

}  // namespace

bool is_letter_or_number(char32_t c) { return letter_or_digit(c); }
bool is_alphabetic_or_number(char32_t c) { return letter_or_digit(c); }

std::string full_lower(std::string_view utf8) {
  auto wide = qm::utf8_to_utf16_strict(utf8);
  if (!wide) return qm::ascii_lower(utf8);
  const std::u16string& s = *wide;
  std::u16string pre;
  pre.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u == 0x130) {
      pre += u'i';
      pre += char16_t(0x307);
      continue;
    }
    if (u == 0x3A3) {
      std::size_t b = i;
      while (b > 0 && case_ignorable(s[b - 1])) --b;
      std::size_t a = i + 1;
      while (a < s.size() && case_ignorable(s[a])) ++a;
      bool before = b > 0 && cased_unit(s[b - 1]);
      bool after = a < s.size() && cased_unit(s[a]);
      pre += (before && !after) ? char16_t(0x3C2) : char16_t(0x3C3);
      continue;
    }
    pre += u;
  }
  if (pre.empty()) return {};
  std::wstring in = to_wide(pre);
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  if (n <= 0) return qm::ascii_lower(utf8);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), out.data(), n,
                    nullptr, nullptr, 0);
  if (n <= 0) return qm::ascii_lower(utf8);
  out.resize(static_cast<std::size_t>(n));
  return qm::utf16_to_utf8(from_wide(out));
}

}  // namespace platform
