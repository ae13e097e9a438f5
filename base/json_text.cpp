#include "base/json_text.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace json_text {

qm::Result<void> check_outside(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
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
    }
  }
  return qm::ok();
}

nlohmann::json parse_outside(std::string_view text, std::size_t max_depth) {
  if (!check_outside(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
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
  if (!check_outside(text, static_cast<std::size_t>(-1))) return discarded;
  PrunedBuilder b(max_depth);
  try {
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &b, nlohmann::json::input_format_t::json,
                                   true, false))
      return discarded;
  } catch (const std::exception&) {
    return discarded;
  }
  return std::move(b.root);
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

qm::Result<std::string> read_string(std::string_view s, std::size_t& i) {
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
        if (cp >= 0xDC00 && cp <= 0xDFFF) return qm::fail("no lone trailing surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s.substr(i, 2) != "\\u") return qm::fail("a trailing surrogate");
          i += 2;
          auto lo = hex4(s, i);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return qm::fail("a trailing surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        qm::append_utf8(out, cp);
        break;
      }
      default: --i; return qm::fail("a known escape");
    }
  }
}

}  // namespace json_text
