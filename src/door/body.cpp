#include "src/door/body.hpp"

#include <charconv>
#include <cmath>

#include "base/json_tree.hpp"

namespace door {
namespace {

using json_text::JsonNode;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* kind_name(JsonNode::Kind k) {
  switch (k) {
    case JsonNode::Kind::null: return "null";
    case JsonNode::Kind::boolean: return "boolean";
    case JsonNode::Kind::number: return "number";
    case JsonNode::Kind::string: return "string";
    case JsonNode::Kind::array: return "array";
    case JsonNode::Kind::object: return "object";
  }
  return "value";
}

const char* expected_name(FieldKind k) {
  switch (k) {
    case FieldKind::text: return "a string";
    case FieldKind::number: return "a number";
    case FieldKind::byte: return "an integer from 0 to 255";
    case FieldKind::boolean: return "a boolean";
  }
  return "a value";
}

// One value of one field; the reader's description on a mismatch.
std::expected<FieldValue, std::string> take(const FieldSpec& f, const JsonNode& v) {
  FieldValue out;
  out.present = true;
  auto wrong = [&] {
    return std::unexpected("invalid value: " + std::string(kind_name(v.kind)) + " for field `" + std::string(f.name) +
                           "`, expected " + expected_name(f.kind));
  };
  switch (f.kind) {
    case FieldKind::text:
      if (v.kind != JsonNode::Kind::string) return wrong();
      out.text = v.text;
      return out;
    case FieldKind::boolean:
      if (v.kind != JsonNode::Kind::boolean) return wrong();
      out.boolean = v.boolean;
      return out;
    case FieldKind::number: {
      if (v.kind != JsonNode::Kind::number) return wrong();
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      auto [p, ec] = std::from_chars(b, e, out.number);
      if (ec != std::errc{} || p != e || !std::isfinite(out.number)) return wrong();
      return out;
    }
    case FieldKind::byte: {
      if (v.kind != JsonNode::Kind::number) return wrong();
      // Integers only, as written: no fraction, no exponent, no sign.
      const std::string& t = v.text;
      if (t == "-0") return out;
      if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return wrong();
      const int n = std::stoi(t);
      if (n > 255) return wrong();
      out.byte = static_cast<std::uint8_t>(n);
      return out;
    }
  }
  return wrong();
}

}  // namespace

bool json_content_type(std::string_view ct) {
  std::string_view media = trim(ct.substr(0, ct.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = lower(trim(media.substr(0, slash)));
  const std::string sub = lower(trim(media.substr(slash + 1)));
  if (type != "application") return false;
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<std::vector<FieldValue>, BodyRefusal> read_body(std::string_view content_type, std::string_view body,
                                                              std::span<const FieldSpec> fields) {
  if (!json_content_type(content_type))
    return std::unexpected(BodyRefusal{415, "Expected request with `Content-Type: application/json`"});
  if (body.size() > MAX_BODY)
    return std::unexpected(BodyRefusal{413, "Failed to buffer the request body: length limit exceeded"});
  auto tree = json_text::parse_json_strict(body);
  if (!tree) return std::unexpected(BodyRefusal{400, "Failed to parse the request body as JSON: " + tree.error().text});
  auto shape = [](std::string why) {
    return std::unexpected(BodyRefusal{422, "Failed to deserialize the JSON body into the target type: " + why});
  };
  std::vector<FieldValue> out(fields.size());
  const JsonNode& root = *tree;
  if (root.kind == JsonNode::Kind::object) {
    for (const auto& [key, value] : root.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].name) continue;
        if (out[i].present) return shape("duplicate field `" + key + "`");
        auto v = take(fields[i], value);
        if (!v) return shape(v.error());
        out[i] = std::move(*v);
      }
    }
  } else if (root.kind == JsonNode::Kind::array) {
    if (root.items.size() > fields.size())
      return shape("invalid length " + std::to_string(root.items.size()) + ", expected at most " +
                   std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      auto v = take(fields[i], root.items[i]);
      if (!v) return shape(v.error());
      out[i] = std::move(*v);
    }
  } else {
    return shape("invalid type: " + std::string(kind_name(root.kind)) + ", expected an object or an array");
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !out[i].present) return shape("missing field `" + std::string(fields[i].name) + "`");
  return out;
}

}  // namespace door
