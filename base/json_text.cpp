#include "base/json_text.hpp"

#include <optional>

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
