#pragma once
// The door's JSON request bodies: one record read field by field from an
// object (unknown members ignored, a member given twice refused) or from an
// array of the field values in order, with strict types.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace door {

inline constexpr std::size_t MAX_BODY = 2'097'152;

enum class FieldKind { text, number, byte, boolean };
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};
struct FieldValue {
  bool present = false;
  std::string text;
  double number = 0;
  std::uint8_t byte = 0;
  bool boolean = false;
};
struct BodyRefusal {
  unsigned status = 400;
  std::string text;  // plain text
};

// The content type names JSON: application/json or application/...+json,
// parameters allowed.
bool json_content_type(std::string_view content_type);

// Reads one record. `content_type` is empty when the header is absent.
std::expected<std::vector<FieldValue>, BodyRefusal> read_body(std::string_view content_type, std::string_view body,
                                                              std::span<const FieldSpec> fields);

}  // namespace door
