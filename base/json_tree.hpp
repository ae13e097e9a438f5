#pragma once
// The strict JSON reader of the stored files: a tree that keeps every
// object member in text order, duplicates included, so a reader can refuse
// them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace json_text {

// A parsed JSON value as the settings reader sees it: objects keep every
// member in text order (duplicates included) so the reader can refuse them.
struct JsonNode {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // string value, or the number as written (a long one shortened, see prepare_outside)
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Parses one JSON value that fills the whole input (only space, tab, line
// feed and carriage return may follow it), nesting at most 128 levels.
qm::Result<JsonNode> parse_json_strict(std::string_view bytes);

}  // namespace json_text
