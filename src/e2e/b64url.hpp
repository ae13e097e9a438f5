#pragma once
// The end-to-end calls carry their bytes as base64url texts (base/base64.hpp)
// under one-character keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace e2e {

// The bytes under a one-character key of a JSON object, when that member is a
// text that reads as strict base64url; nothing for anything else.
std::optional<qm::Bytes> b64_field(const nlohmann::json& value, char key);

}  // namespace e2e
