#pragma once
// The one way the host writes JSON text for the website: compact, object keys
// in ascending byte order, strings escaped the same way as the settings file.
// And the one gate every JSON text from outside passes before a parser sees
// it: website messages, viewers' and local callers' texts, stored files.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// nlohmann hands every number to the C runtime's strtod, and some runtimes
// (mingw's) take time that grows with the square of its digits: a number of
// a million digits held a thread for minutes. A number longer than this is
// read here in linear time instead, and nlohmann gets its shortest form,
// which reads back as the same double; no double needs more characters.
inline constexpr std::size_t kLongNumber = 32;

// check_outside, then the form of the text a parser is to read: none for
// the text itself, or a copy in which every number of more than kLongNumber
// characters stands in its shortest scientific form (so a reader that keeps
// a number as written sees that form). A long number that is not
// well-formed or too large for a double refuses the text, as the parse
// would; one too small becomes a zero of its sign, as strtod reads it.
qm::Result<std::optional<std::string>> prepare_outside(std::string_view text, std::size_t max_depth = kMaxDepth);

// prepare_outside, then nlohmann's strict parse; a discarded value when
// either refuses the text (as json::parse(text, nullptr, false) gives).
nlohmann::json parse_outside(std::string_view text, std::size_t max_depth = kMaxDepth);

// parse_outside for texts the host only routes or reads a few members of,
// where an unknown member may nest to any depth: an array or object that
// opens deeper than `max_depth` is still checked for being well-formed JSON
// but becomes null, without recursion, so no value is deeper than the bound.
nlohmann::json parse_outside_pruned(std::string_view text, std::size_t max_depth = kMaxDepth);

// The text values of the named members of a top-level object, found
// without reading the rest: one pass, no recursion, no value built and no
// number read, so a caller can decide on a text of any size before parsing
// it. A member given twice counts as its last, as in the parse. None for a
// member that is missing or not a text; all none when the text is no object.
// A UTF-8 byte-order mark at the very start is passed over, as the parse
// passes over it. The text is not checked beyond what the search passes over.
std::vector<std::optional<std::string>> top_level_texts(std::string_view text,
                                                        std::initializer_list<std::string_view> keys);

// nlohmann's default object is a std::map<std::string, ...>; std::string
// compares through char_traits<char>, which orders as unsigned bytes, so the
// keys come out in byte order at every depth. Invalid UTF-8 inside a string
// becomes U+FFFD instead of failing the write.
std::string compact(const nlohmann::json& v);

// Appends `s` as a JSON string: \" and \\, the short escapes \b \f \n \r \t,
// other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (solidus, DEL, non-ASCII) as its own bytes.
void append_quoted(std::string& out, std::string_view s);

// Whether `n` is, whole, a JSON number whose value is too large for a double
// (1e400), read in linear time.
bool overflows_double(std::string_view n);

// The strict reader of one JSON string, for the hand-written readers of
// short texts from outside. `pos` is at the opening quote; on success it is
// just past the closing one. Refused: a raw byte below 0x20, an unknown
// escape, a lone or unpaired surrogate, bytes that are not valid UTF-8, and
// no closing quote. On failure `pos` is where the fault was found and the
// error names what was expected there ("a trailing surrogate", ...).
// With `replace`, an escaped surrogate that is not half of a pair reads as
// U+FFFD instead, for texts whose sender may cut a pair in two (typed text
// sent in pieces), where losing the whole text would be worse.
enum class LoneSurrogate { refuse, replace };
qm::Result<std::string> read_string(std::string_view text, std::size_t& pos,
                                    LoneSurrogate lone = LoneSurrogate::refuse);

}  // namespace json_text
