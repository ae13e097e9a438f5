#pragma once
// Text helpers shared by every module: UTF-8 <-> UTF-16, hex, trimming.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<std::uint8_t>;

// Invalid input units become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
std::u16string utf8_to_utf16(std::string_view s);
// Strict form: std::nullopt for text that is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Decodes the code point at s[i] and moves past it; false, moving one byte,
// where the bytes there are not valid UTF-8 (cut, over-long, a surrogate).
bool next_utf8(std::string_view s, std::size_t& i, char32_t& c);
// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);
// The longest start of `s` of at most `max_bytes` bytes that ends where a
// letter ends, so a text from outside cut short for a line never leaves half
// of a UTF-8 sequence behind. A byte that is not valid UTF-8 counts as one
// letter of its own.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

std::string to_hex(std::span<const std::uint8_t> b);  // lower case
std::optional<Bytes> from_hex(std::string_view s);   // either case, even length
bool is_hex(std::string_view s);                      // non-empty, only hex digits

// Trims Unicode white space at both ends (the ASCII set and the common
// Unicode spaces), as a UTF-8 text.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full Unicode lower case (the default mapping, not tied to a language):
// every code point's lower-case form, U+0130 as "i" and U+0307. Bytes that are
// not valid UTF-8 are kept as they are. Used for e-mail addresses and account
// names that must compare equal whatever letter case they were typed in.
std::string unicode_lower(std::string_view s);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm
