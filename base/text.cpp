#include "base/text.hpp"

#include <iterator>

namespace qm {
namespace {

void put_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

bool next_utf8(std::string_view s, std::size_t& i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return false;
  }
  c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    c = (c << 6) | (x & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    (void)next_utf8(s, i, c);
    if (i > max_bytes) break;
    end = i;
  }
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    put_utf16(out, next_utf8(s, i, c) ? c : 0xFFFD);
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    if (!next_utf8(s, i, c)) return std::nullopt;
    put_utf16(out, c);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    if (!next_utf8(s, i, c)) return false;
  }
  return true;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (hex_value(c) < 0) return false;
  return true;
}

namespace {
bool is_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    char32_t c;
    if (!next_utf8(s, j, c) || !is_space(c)) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c;
    if (!next_utf8(s, j, c) || j != e || !is_space(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
struct LowerRun {
  char32_t first, last;
  std::uint8_t step;
  std::int32_t offset;
};
struct CodeRange {
  char32_t first, last;
};
#include "base/lower_case.inc"

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  std::size_t lo = 0, hi = std::size(kLowerRuns);
  while (lo < hi) {  // the last run whose first is <= c
    std::size_t mid = (lo + hi) / 2;
    if (kLowerRuns[mid].first <= c) lo = mid + 1; else hi = mid;
  }
  if (lo == 0) return c;
  const auto& r = kLowerRuns[lo - 1];
  if (c > r.last || (c - r.first) % r.step != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.offset);
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {  // the last range whose first is <= c
    std::size_t mid = (lo + hi) / 2;
    if (table[mid].first <= c) lo = mid + 1; else hi = mid;
  }
  return lo > 0 && c <= table[lo - 1].last;
}

// Cased and case-ignorable as the character database defines them: a
// letter without a case mapping (a mathematical capital) is still cased,
// and joiners, marks and modifier letters are ignorable.
bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// The code points of s that decode; bad bytes are left out of the context.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> v;
  std::size_t i = 0;
  char32_t c;
  while (i < s.size())
    if (next_utf8(s, i, c)) v.push_back(c);
  return v;
}

// A capital sigma at the end of a word lowers to the final form: a cased
// letter comes before it and none after it, with only case-ignorable ones
// between. Some characters are both (modifier letters); as cased they
// settle the question, so each one is asked that first.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
  bool before = false;
  for (std::size_t b = at; b > 0; --b) {
    if (is_cased(cps[b - 1])) {
      before = true;
      break;
    }
    if (!is_case_ignorable(cps[b - 1])) break;
  }
  if (!before) return false;
  for (std::size_t a = at + 1; a < cps.size(); ++a) {
    if (is_cased(cps[a])) return false;
    if (!is_case_ignorable(cps[a])) break;
  }
  return true;
}
}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::vector<char32_t> cps;  // made only when a capital sigma needs its context
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c;
    if (!next_utf8(s, i, c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    std::size_t at = n++;
    if (c == 0x3A3) {
      if (cps.empty()) cps = code_points(s);
      append_utf8(out, is_final_sigma(cps, at) ? 0x3C2 : 0x3C3);
      continue;
    }
    if (c == 0x130) {
      out += 'i';
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, lower_code_point(c));
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace qm
