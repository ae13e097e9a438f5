#pragma once
// The one way the host writes JSON text for the website: compact, object keys
// in ascending byte order, strings escaped the same way as the settings file.
// And the one gate every JSON text from outside passes before a parser sees
// it: website messages, viewers' and local callers' texts, stored files.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace json_text {

// The deepest nesting of arrays and objects a text from outside may have; a
// top-level array or object is one level. nlohmann parses without recursion
// but copies, compares and writes values recursively, one stack frame per
// level, so deeper texts must never become values.
inline constexpr std::size_t kMaxDepth = 128;

// Checks a JSON text from outside without parsing it: one pass, no recursion
// and no memory, so any size the caller accepted is safe. Refuses a NUL byte
// anywhere (it can never stand in valid JSON, and nlohmann's lexer takes one
// as the end of the input, which would accept whatever follows it) and
// nesting deeper than `max_depth`. Brackets inside strings do not count.
qm::Result<void> check_outside(std::string_view text, std::size_t max_depth = kMaxDepth);

// check_outside, then nlohmann's strict parse; a discarded value when either
// refuses the text (as json::parse(text, nullptr, false) gives).
nlohmann::json parse_outside(std::string_view text, std::size_t max_depth = kMaxDepth);

// parse_outside for texts the host only routes or reads a few members of,
// where an unknown member may nest to any depth: an array or object that
// opens deeper than `max_depth` is still checked for being well-formed JSON
// but becomes null, without recursion, so no value is deeper than the bound.
nlohmann::json parse_outside_pruned(std::string_view text, std::size_t max_depth = kMaxDepth);

// nlohmann's default object is a std::map<std::string, ...>; std::string
// compares through char_traits<char>, which orders as unsigned bytes, so the
// keys come out in byte order at every depth. Invalid UTF-8 inside a string
// becomes U+FFFD instead of failing the write.
std::string compact(const nlohmann::json& v);

// Appends `s` as a JSON string: \" and \\, the short escapes \b \f \n \r \t,
// other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (solidus, DEL, non-ASCII) as its own bytes.
void append_quoted(std::string& out, std::string_view s);

// The strict reader of one JSON string, for the hand-written readers of
// short texts from outside. `pos` is at the opening quote; on success it is
// just past the closing one. Refused: a raw byte below 0x20, an unknown
// escape, a lone or unpaired surrogate, bytes that are not valid UTF-8, and
// no closing quote. On failure `pos` is where the fault was found and the
// error names what was expected there ("a trailing surrogate", ...).
qm::Result<std::string> read_string(std::string_view text, std::size_t& pos);

}  // namespace json_text
