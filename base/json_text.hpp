#pragma once
// The one way the host writes JSON text for the website: compact, object keys
// in ascending byte order, strings escaped the same way as the settings file.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_text {

// nlohmann's default object is a std::map<std::string, ...>; std::string
// compares through char_traits<char>, which orders as unsigned bytes, so the
// keys come out in byte order at every depth. Invalid UTF-8 inside a string
// becomes U+FFFD instead of failing the write.
std::string compact(const nlohmann::json& v);

// Appends `s` as a JSON string: \" and \\, the short escapes \b \f \n \r \t,
// other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (solidus, DEL, non-ASCII) as its own bytes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace json_text
