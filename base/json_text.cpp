#include "base/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace json_text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The JSON grammar of a number, for the whole of `n`.
bool is_json_number(std::string_view n) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t b = i;
    while (i < n.size() && is_digit(n[i])) ++i;
    return i > b;
  };
  if (i < n.size() && n[i] == '-') ++i;
  if (i < n.size() && n[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < n.size() && n[i] == '.' && (++i, !digits())) return false;
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n.size();
}

// Where the first significant digit of a JSON number stands: the value is
// at least 10^(m-1) and below 10^m. Only asked of numbers that are not 0.
std::int64_t magnitude(std::string_view n) {
  constexpr std::int64_t cap = std::int64_t(1) << 40;  // far past any double, far from overflow
  std::size_t i = n.starts_with('-') ? 1 : 0;
  std::int64_t whole = 0, zeros = 0;  // digits before the point; zeros before the first significant one
  bool seen = false, point = false;
  for (; i < n.size() && (is_digit(n[i]) || n[i] == '.'); ++i) {
    if (n[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++whole;
    if (!seen && n[i] == '0') ++zeros;
    else seen = true;
  }
  std::int64_t exp = 0;
  if (i < n.size()) {  // at 'e' or 'E'
    ++i;
    bool neg = n[i] == '-';
    if (n[i] == '-' || n[i] == '+') ++i;
    for (; i < n.size(); ++i) exp = std::min(cap, exp * 10 + (n[i] - '0'));
    if (neg) exp = -exp;
  }
  return whole - zeros + exp;
}

// A long number in the shortest form that reads back as the same double,
// read in linear time. Too large for a double: refused, as nlohmann refuses
// it. Too small: zero with its sign, as strtod gives it.
qm::Result<std::string> shortened(std::string_view n) {
  if (!is_json_number(n)) return qm::fail("the JSON text holds a number that is not well-formed");
  double d = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), d);
  if (r.ec == std::errc::result_out_of_range && r.ptr == n.data() + n.size()) {
    if (magnitude(n) > 0) return qm::fail("the JSON text holds a number too large for a double");
    return std::string(n.starts_with('-') ? "-0e+00" : "0e+00");
  }
  if (r.ec != std::errc() || r.ptr != n.data() + n.size() || !std::isfinite(d))
    return qm::fail("the JSON text holds a number too large for a double");
  std::array<char, 32> buf{};
  // Scientific, so the form stays a number with an exponent, never an integer.
  auto w = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  return std::string(buf.data(), w.ptr);
}

// One pass over a text from outside: NUL bytes and the nesting bound, and,
// when `out` is given, long numbers in their short form. `out` stays empty
// while no number needed it.
qm::Result<void> scan(std::string_view text, std::size_t max_depth, std::string* out) {
  std::size_t depth = 0, copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return qm::fail("the JSON text holds a NUL byte");
    if (in_string) {
      if (c == '\\') {
        // The escaped byte is never a quotation mark that ends the string; a
        // NUL after the reverse solidus is still refused.
        if (i + 1 < text.size() && text[i + 1] == '\0') return qm::fail("the JSON text holds a NUL byte");
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth)
        return qm::fail("the JSON text nests deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || is_digit(c)) {
      // Outside strings a run of these bytes is one number token in any
      // text that is JSON at all.
      std::size_t end = i + 1;
      while (end < text.size() && in_number(text[end])) ++end;
      if (out && end - i > kLongNumber) {
        auto n = shortened(text.substr(i, end - i));
        if (!n) return std::unexpected(n.error());
        out->append(text.substr(copied, i - copied));
        *out += *n;
        copied = end;
      }
      i = end - 1;
    }
  }
  if (out && copied > 0) out->append(text.substr(copied));
  return qm::ok();
}

}  // namespace

bool overflows_double(std::string_view n) {
  if (!is_json_number(n)) return false;
  double d = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), d);
  if (r.ec == std::errc::result_out_of_range) return magnitude(n) > 0;
  return !std::isfinite(d);
}

qm::Result<void> check_outside(std::string_view text, std::size_t max_depth) { return scan(text, max_depth, nullptr); }

qm::Result<std::optional<std::string>> prepare_outside(std::string_view text, std::size_t max_depth) {
  std::string out;
  if (auto r = scan(text, max_depth, &out); !r) return std::unexpected(r.error());
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

nlohmann::json parse_outside(std::string_view text, std::size_t max_depth) {
  auto ready = prepare_outside(text, max_depth);
  if (!ready) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(*ready ? std::string_view(**ready) : text, nullptr, false);
}

namespace {

// Builds the value from nlohmann's events (its parser keeps its own state in
// a list, not on the call stack); inside a container past the bound only the
// depth is counted until it closes.
class PrunedBuilder {
 public:
  using json = nlohmann::json;
  explicit PrunedBuilder(std::size_t max_depth) : max_(max_depth) {}
  json root;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::size_t max_;
  std::size_t skipping_ = 0;
  std::vector<json*> stack_;
  std::string key_;
  bool have_root_ = false;

  json* slot() {
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(nullptr);
      return &top->back();
    }
    return &(*top)[key_];
  }
  bool put(json v) {
    if (skipping_ > 0) return true;
    json* s = slot();
    if (!s) return false;
    *s = std::move(v);
    return true;
  }
  bool open(json v) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= max_) {
      if (!put(json(nullptr))) return false;
      skipping_ = 1;
      return true;
    }
    json* s = slot();
    if (!s) return false;
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
};

}  // namespace

nlohmann::json parse_outside_pruned(std::string_view text, std::size_t max_depth) {
  const auto discarded = nlohmann::json(nlohmann::json::value_t::discarded);
  auto ready = prepare_outside(text, static_cast<std::size_t>(-1));
  if (!ready) return discarded;
  const std::string_view t = *ready ? std::string_view(**ready) : text;
  PrunedBuilder b(max_depth);
  try {
    if (!nlohmann::json::sax_parse(t.data(), t.data() + t.size(), &b, nlohmann::json::input_format_t::json, true,
                                   false))
      return discarded;
  } catch (const std::exception&) {
    return discarded;
  }
  return std::move(b.root);
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past a string at `i` (at its quotation mark) without decoding it.
bool skip_string(std::string_view s, std::size_t& i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return ++i, true;
  }
  return false;
}

// Past one value at `i`: a container by its brackets, outside strings.
bool skip_value(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return true;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      if (!skip_string(s, i)) return false;
      continue;
    }
    ++i;
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::optional<std::string>> top_level_texts(std::string_view s,
                                                        std::initializer_list<std::string_view> keys) {
  std::vector<std::optional<std::string>> found(keys.size());
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto ws = [&] {
    while (i < s.size() && json_space(s[i])) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  for (;;) {
    ws();
    auto key = read_string(s, i);
    if (!key) return found;
    ws();
    if (i >= s.size() || s[i] != ':') return found;
    ++i;
    ws();
    std::size_t k = 0;
    for (auto want : keys) {
      if (want == *key) break;
      ++k;
    }
    if (k < keys.size() && i < s.size() && s[i] == '"') {
      auto v = read_string(s, i);
      if (!v) return found;
      found[k] = std::move(*v);
    } else {
      if (k < keys.size()) found[k].reset();
      if (!skip_value(s, i)) return found;
    }
    ws();
    if (i >= s.size() || s[i] != ',') return found;
    ++i;
  }
}

std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t& i) {
  if (s.size() - i < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char h = s[i + k];
    v <<= 4;
    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else return std::nullopt;
  }
  i += 4;
  return v;
}

}  // namespace

qm::Result<std::string> read_string(std::string_view s, std::size_t& i, LoneSurrogate lone) {
  if (i >= s.size() || s[i] != '"') return qm::fail("a string");
  ++i;
  std::string out;
  for (;;) {
    if (i >= s.size()) return qm::fail("the end of a string");
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return out;
    }
    if (c < 0x20) return qm::fail("no control character in a string");
    if (c != '\\') {
      const std::size_t start = i;
      char32_t cp = 0;
      if (!qm::next_utf8(s, i, cp)) {
        i = start;
        return qm::fail("valid UTF-8 in a string");
      }
      out.append(s.substr(start, i - start));
      continue;
    }
    if (++i >= s.size()) return qm::fail("an escape");
    char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4(s, i);
        if (!hi) return qm::fail("four hexadecimal digits");
        std::uint32_t cp = *hi;
        const bool replace = lone == LoneSurrogate::replace;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!replace) return qm::fail("no lone trailing surrogate");
          cp = 0xFFFD;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The next escape is taken only when it completes the pair; else it
          // is read on its own.
          std::size_t at = i + 2;
          auto lo = s.substr(i, 2) == "\\u" ? hex4(s, at) : std::nullopt;
          if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            i = at;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (replace) {
            cp = 0xFFFD;
          } else {
            if (lo) i = at;
            else if (s.substr(i, 2) == "\\u") i += 2;
            return qm::fail("a trailing surrogate");
          }
        }
        qm::append_utf8(out, cp);
        break;
      }
      default: --i; return qm::fail("a known escape");
    }
  }
}

}  // namespace json_text
