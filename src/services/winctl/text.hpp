#pragma once
// Small text helpers of the window services.
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture.hpp"

namespace winctl {

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
// The JSON string form, or "" for a text that is not valid UTF-8.
void append_json_string(std::string& out, std::string_view s);
// The listing tests except the size: the trimmed title cut to 80 characters.
std::optional<std::string> qualifying_title(const platform::capture::WindowFacts& f);

}  // namespace winctl
