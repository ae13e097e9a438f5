#pragma once
// base64url without padding (RFC 4648, section 5), as the end-to-end calls
// and the key text on the local page use it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace e2e {

// No padding; an empty input gives an empty text.
std::string b64url(std::span<const std::uint8_t> bytes);

// Strict reading: only the 64 characters of the alphabet ("=" is refused), no
// length that leaves 1 over 4, and the unused low bits of a short final group
// must be zero. An empty text gives no bytes.
std::optional<qm::Bytes> b64url_decode(std::string_view text);

// The bytes under a one-character key of a JSON object, when that member is a
// text that reads as above; nothing for anything else.
std::optional<qm::Bytes> b64_field(const nlohmann::json& value, char key);

}  // namespace e2e
