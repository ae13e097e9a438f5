// The strict reader of viewer input texts and the key-name table.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "src/input/input.hpp"
#include "base/json_text.hpp"

namespace input {
namespace {

// Nested values of keys we do not use are skipped, at most this deep.
constexpr int MAX_DEPTH = 16;

struct Value {
  enum Kind { number, string, boolean, null, other } kind = other;
  std::string_view raw;  // number literal
  std::string str;       // decoded string
  bool b = false;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool eat(char c) {
    ws();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return p_ == s_.size();
  }

  // A string at the cursor (after white space), decoded. A viewer that sends
  // a long paste in pieces may cut a surrogate pair in two; its halves read
  // as U+FFFD and the rest of each piece is still typed.
  bool string(std::string& out) {
    ws();
    auto r = json_text::read_string(s_, p_, json_text::LoneSurrogate::replace);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }

  bool number(std::string_view& raw) {
    ws();
    std::size_t b = p_;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    if (p_ >= s_.size()) return false;
    if (s_[p_] == '0') {
      ++p_;
    } else if (s_[p_] >= '1' && s_[p_] <= '9') {
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    } else {
      return false;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      std::size_t d = p_;
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      if (p_ == d) return false;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      std::size_t d = p_;
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      if (p_ == d) return false;
    }
    raw = s_.substr(b, p_ - b);
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // Any JSON value; nested ones are checked and skipped.
  bool value(Value& v, int depth) {
    ws();
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '"') {
      v.kind = Value::string;
      return string(v.str);
    }
    if (c == 't' || c == 'f') {
      v.kind = Value::boolean;
      v.b = c == 't';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.kind = Value::null;
      return word("null");
    }
    if (c == '{' || c == '[') {
      if (depth >= MAX_DEPTH) return false;
      v.kind = Value::other;
      ++p_;
      char close = c == '{' ? '}' : ']';
      if (eat(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string k;
          if (!string(k) || !eat(':')) return false;
        }
        Value inner;
        if (!value(inner, depth + 1)) return false;
        if (eat(close)) return true;
        if (!eat(',')) return false;
      }
    }
    v.kind = Value::number;
    return number(v.raw);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

bool as_double(const Value& v, double& out) {
  if (v.kind != Value::number) return false;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), out);
  return r.ec == std::errc() && r.ptr == v.raw.data() + v.raw.size() && std::isfinite(out);
}

template <class U>
bool as_unsigned(const Value& v, U& out) {
  if (v.kind != Value::number || v.raw.empty()) return false;
  for (char c : v.raw)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), out);
  return r.ec == std::errc() && r.ptr == v.raw.data() + v.raw.size();
}

}  // namespace

qm::Result<InputMsg> read_input_msg(std::string_view text) {
  if (text.size() > MAX_INPUT_TEXT) return qm::fail("input text too long");
  Reader r(text);
  if (!r.eat('{')) return qm::fail("not an object");
  std::map<std::string, Value, std::less<>> fields;
  if (!r.eat('}')) {
    for (;;) {
      std::string k;
      if (!r.string(k) || !r.eat(':')) return qm::fail("bad key");
      Value v;
      if (!r.value(v, 1)) return qm::fail("bad value");
      if (!fields.emplace(std::move(k), std::move(v)).second) return qm::fail("duplicate key");
      if (r.eat('}')) break;
      if (!r.eat(',')) return qm::fail("bad object");
    }
  }
  if (!r.at_end()) return qm::fail("trailing text");

  auto get = [&](std::string_view k) -> const Value* {
    auto it = fields.find(k);
    return it == fields.end() ? nullptr : &it->second;
  };
  const Value* t = get("t");
  if (!t || t->kind != Value::string) return qm::fail("no kind");
  auto num = [&](std::string_view k, double& out) {
    const Value* v = get(k);
    return v && as_double(*v, out);
  };
  const std::string& kind = t->str;
  if (kind == "move") {
    Move m;
    if (!num("x", m.x) || !num("y", m.y)) return qm::fail("bad move");
    return m;
  }
  if (kind == "down" || kind == "up") {
    double x = 0, y = 0;
    std::uint8_t b = 0;
    const Value* bv = get("b");
    if (!num("x", x) || !num("y", y) || !bv || !as_unsigned(*bv, b)) return qm::fail("bad button");
    if (kind == "down") return Down{x, y, b};
    return Up{x, y, b};
  }
  if (kind == "wheel") {
    Wheel w;
    if (!num("x", w.x) || !num("y", w.y) || !num("dy", w.dy)) return qm::fail("bad wheel");
    if (get("dx") && !num("dx", w.dx)) return qm::fail("bad wheel");
    return w;
  }
  if (kind == "key") {
    const Value* d = get("down");
    const Value* c = get("code");
    if (!d || d->kind != Value::boolean || !c || c->kind != Value::string) return qm::fail("bad key");
    return Key{d->b, c->str};
  }
  if (kind == "text") {
    Text x;
    if (const Value* d = get("del"); d && !as_unsigned(*d, x.del)) return qm::fail("bad text");
    if (const Value* s = get("s")) {
      if (s->kind != Value::string) return qm::fail("bad text");
      x.s = s->str;
    }
    return x;
  }
  return qm::fail("unknown kind");
}

std::optional<VirtualKey> key_code_to_vk(std::string_view n) {
  if (n.size() == 4 && n.starts_with("Key") && n[3] >= 'A' && n[3] <= 'Z') return VirtualKey{std::uint16_t(n[3]), false};
  if (n.size() == 6 && n.starts_with("Digit") && n[5] >= '0' && n[5] <= '9')
    return VirtualKey{std::uint16_t(n[5]), false};
  if (n.size() >= 2 && n[0] == 'F') {
    std::string_view rest = n.substr(1);
    if (rest[0] == '+') rest.remove_prefix(1);
    std::uint16_t v = 0;
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (r.ec == std::errc() && v >= 1 && v <= 24) return VirtualKey{std::uint16_t(111 + v), false};
    }
  }
  struct Row {
    std::string_view name;
    std::uint16_t vk;
    bool ext;
  };
  static constexpr Row rows[] = {
      {"Backspace", 8, false},     {"Tab", 9, false},          {"Enter", 13, false},        {"NumpadEnter", 13, true},
      {"Escape", 27, false},       {"Space", 32, false},       {"PageUp", 33, true},        {"PageDown", 34, true},
      {"End", 35, true},           {"Home", 36, true},         {"ArrowLeft", 37, true},     {"ArrowUp", 38, true},
      {"ArrowRight", 39, true},    {"ArrowDown", 40, true},    {"Insert", 45, true},        {"Delete", 46, true},
      {"MetaLeft", 91, false},     {"MetaRight", 92, false},   {"ShiftLeft", 160, false},   {"ShiftRight", 161, false},
      {"ControlLeft", 162, false}, {"ControlRight", 163, true}, {"AltLeft", 164, false},    {"AltRight", 165, true},
      {"Semicolon", 186, false},   {"Equal", 187, false},      {"Comma", 188, false},       {"Minus", 189, false},
      {"Period", 190, false},      {"Slash", 191, false},      {"Backquote", 192, false},   {"BracketLeft", 219, false},
      {"Backslash", 220, false},   {"BracketRight", 221, false}, {"Quote", 222, false},
  };
  for (const Row& r : rows)
    if (r.name == n) return VirtualKey{r.vk, r.ext};
  return std::nullopt;
}

}  // namespace input
