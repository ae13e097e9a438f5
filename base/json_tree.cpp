#include "base/json_tree.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace json_text {
namespace {

// Builds a JsonNode tree from nlohmann's events. nlohmann does the lexing
// (escapes, UTF-8 and surrogate checks, number grammar, trailing bytes); this
// side keeps duplicate members and bounds the nesting.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  JsonNode root;
  bool too_deep = false;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) { return number(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(std::to_string(v)); }
  bool number_float(json::number_float_t, const json::string_t& s) { return number(s); }
  bool string(json::string_t& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
  bool key(json::string_t& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::vector<JsonNode*> stack_;
  bool have_root_ = false;

  bool number(std::string s) {
    JsonNode n;
    n.kind = JsonNode::Kind::number;
    n.text = std::move(s);
    return put(std::move(n));
  }
  // Where the next value goes: the root, the next array element, or the
  // member whose key was just read.
  JsonNode* slot() {
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root;
    }
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(JsonNode n) {
    JsonNode* s = slot();
    if (!s) return false;
    *s = std::move(n);
    return true;
  }
  bool open(JsonNode::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    JsonNode* s = slot();
    if (!s) return false;
    s->kind = k;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

qm::Result<JsonNode> parse_json_strict(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return qm::fail("the text is not JSON");  // nlohmann would skip a byte-order mark
  // nlohmann's lexer ends the input at a NUL byte and would accept anything
  // after it, and reads long numbers slowly; the nesting is also bounded
  // below, while the tree is built.
  auto ready = prepare_outside(bytes, kMaxDepth);
  if (!ready) return std::unexpected(ready.error());
  const std::string_view text = *ready ? std::string_view(**ready) : bytes;
  TreeBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &b, nlohmann::json::input_format_t::json,
                                   true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (b.too_deep) return qm::fail("the JSON text nests deeper than 128 levels");
  if (!ok) return qm::fail("the text is not JSON");
  return std::move(b.root);
}

}  // namespace json_text
