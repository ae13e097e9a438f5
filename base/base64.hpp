#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, as the website's
// privacy-mode signals and the WebSocket handshake use it, and base64url
// without padding, as the end-to-end calls and the local page's key text do.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qm {

// Standard alphabet, padded to a multiple of four.
std::string base64(std::span<const std::uint8_t> bytes);

// URL alphabet, no padding; an empty input gives an empty text.
std::string base64url(std::span<const std::uint8_t> bytes);

// Strict base64url: only the 64 characters of the alphabet ("=" is refused),
// no length that leaves 1 over 4, and the unused low bits of a short final
// group must be zero. An empty text gives no bytes.
std::optional<Bytes> base64url_decode(std::string_view text);

// The standard alphabet as other programs write it: white space and "="
// anywhere are passed over; any other character, an empty text or a length
// that leaves 1 over 4 is refused.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace qm
