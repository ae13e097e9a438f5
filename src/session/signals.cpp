#include "src/session/signals.hpp"

#include <vector>

#include "base/json_text.hpp"
#include "base/text.hpp"

namespace peer {

namespace {

using qm::fail;
using qm::Result;

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && json_ws(s_[i_])) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    ws();
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // At a value: true (and consumed) when it is null.
  bool null() {
    ws();
    return literal("null");
  }

  Result<std::string> string() {
    ws();
    auto r = json_text::read_string(s_, i_);
    if (!r) return fail(where(r.error().text));
    return r;
  }

  // A whole number without fraction or exponent, 0 to 65535.
  Result<std::uint16_t> u16() {
    ws();
    std::size_t start = i_;
    bool neg = peek() == '-';
    if (neg) ++i_;
    if (peek() < '0' || peek() > '9') return fail(where("a number"));
    if (peek() == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')
      return fail(where("no leading zero"));
    std::uint64_t v = 0;
    bool big = false;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
      if (v > 0xFFFF) big = true, v = 0x10000;
      ++i_;
    }
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return fail(where("a whole number"));
    if ((neg && v != 0) || big) {
      i_ = start;
      return fail(where("a number from 0 to 65535"));
    }
    return static_cast<std::uint16_t>(v);
  }

  // Skips one well-formed value of any depth; the open containers are kept
  // in a list, not on the call stack.
  Result<void> skip_value() {
    std::vector<char> open;  // '{' or '['
    for (;;) {
      ws();
      char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{') {
            if (auto k = string(); !k) return std::unexpected(k.error());
            if (!eat(':')) return fail(where("a colon"));
          }
          continue;
        }
      } else if (c == '"') {
        if (auto r = string(); !r) return std::unexpected(r.error());
      } else if (c == 't') {
        if (!literal("true")) return fail(where("a value"));
      } else if (c == 'f') {
        if (!literal("false")) return fail(where("a value"));
      } else if (c == 'n') {
        if (!literal("null")) return fail(where("a value"));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return fail(where("a number"));
      } else {
        return fail(where("a value"));
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return qm::ok();
        ws();
        char top = open.back();
        if (peek() == ',') {
          ++i_;
          if (top == '{') {
            if (auto k = string(); !k) return std::unexpected(k.error());
            if (!eat(':')) return fail(where("a colon"));
          }
          break;
        }
        if (peek() == (top == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(where("a comma or the end of a container"));
      }
    }
  }

  std::string where(std::string_view want) const {
    return "expected " + std::string(want) + " at byte " + std::to_string(i_);
  }

 private:
  bool digits() {
    if (peek() < '0' || peek() > '9') return false;
    while (peek() >= '0' && peek() <= '9') ++i_;
    return true;
  }
  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') ++i_;
    else if (!digits()) return false;
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads a record given as an object (fields by name) or an array (fields in
// order, all present). `field(k, r)` reads field number k at the reader.
template <class F>
Result<void> read_record(Reader& r, const std::vector<std::string_view>& names, F field) {
  std::vector<bool> seen(names.size(), false);
  if (r.eat('[')) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k > 0 && !r.eat(',')) return qm::fail(r.where("all fields of the array"));
      if (auto x = field(k, r); !x) return x;
      seen[k] = true;
    }
    if (!r.eat(']')) return qm::fail(r.where("the end of the array"));
    return qm::ok();
  }
  if (!r.eat('{')) return qm::fail(r.where("an object or an array"));
  if (r.eat('}')) return qm::ok();
  for (;;) {
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    if (!r.eat(':')) return qm::fail(r.where("a colon"));
    std::size_t k = 0;
    while (k < names.size() && names[k] != *key) ++k;
    if (k == names.size()) {
      if (auto x = r.skip_value(); !x) return x;
    } else {
      if (seen[k]) return qm::fail("duplicate field `" + *key + "`");
      seen[k] = true;
      if (auto x = field(k, r); !x) return x;
    }
    if (r.eat(',')) continue;
    if (r.eat('}')) return qm::ok();
    return qm::fail(r.where("a comma or a closing brace"));
  }
}

Result<void> need(bool present, std::string_view name) {
  if (present) return qm::ok();
  return qm::fail("missing field `" + std::string(name) + "`");
}

Result<std::optional<std::string>> opt_string(Reader& r) {
  if (r.null()) return std::optional<std::string>();
  auto s = r.string();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<SdpMessage> read_sdp(Reader& r) {
  SdpMessage m;
  bool has = false;
  auto x = read_record(r, {"sdp"}, [&](std::size_t, Reader& rr) -> Result<void> {
    auto s = rr.string();
    if (!s) return std::unexpected(s.error());
    m.sdp = std::move(*s);
    has = true;
    return qm::ok();
  });
  if (!x) return std::unexpected(x.error());
  if (auto y = need(has, "sdp"); !y) return std::unexpected(y.error());
  return m;
}

Result<CandidateMessage> read_candidate(Reader& r) {
  CandidateMessage m;
  bool has = false;
  auto x = read_record(r, {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"},
                       [&](std::size_t k, Reader& rr) -> Result<void> {
                         if (k == 0) {
                           auto s = rr.string();
                           if (!s) return std::unexpected(s.error());
                           m.candidate = std::move(*s);
                           has = true;
                         } else if (k == 2) {
                           if (rr.null()) return qm::ok();
                           auto n = rr.u16();
                           if (!n) return std::unexpected(n.error());
                           m.sdp_mline_index = *n;
                         } else {
                           auto s = opt_string(rr);
                           if (!s) return std::unexpected(s.error());
                           (k == 1 ? m.sdp_mid : m.username_fragment) = std::move(*s);
                         }
                         return qm::ok();
                       });
  if (!x) return std::unexpected(x.error());
  if (auto y = need(has, "candidate"); !y) return std::unexpected(y.error());
  return m;
}

}  // namespace

Result<ClientMessage> read_client_message(std::string_view text) {
  if (text.size() > MAX_SIGNAL_TEXT) return fail("the text is too long");
  if (!qm::is_valid_utf8(text)) return fail("the text is not UTF-8");
  Reader r(text);
  ClientMessage m;
  bool has_type = false;
  auto x = read_record(r, {"type", "offer", "candidate"}, [&](std::size_t k, Reader& rr) -> Result<void> {
    if (k == 0) {
      auto s = rr.string();
      if (!s) return std::unexpected(s.error());
      m.type = std::move(*s);
      has_type = true;
      return qm::ok();
    }
    if (rr.null()) return qm::ok();
    if (k == 1) {
      auto o = read_sdp(rr);
      if (!o) return std::unexpected(o.error());
      m.offer = std::move(*o);
    } else {
      auto c = read_candidate(rr);
      if (!c) return std::unexpected(c.error());
      m.candidate = std::move(*c);
    }
    return qm::ok();
  });
  if (!x) return std::unexpected(x.error());
  if (auto y = need(has_type, "type"); !y) return std::unexpected(y.error());
  r.ws();
  if (!r.at_end()) return fail(r.where("the end of the text"));
  return m;
}

std::string answer_text(std::string_view sdp) {
  std::string out = R"({"answer":{"sdp":)";
  json_text::append_quoted(out, sdp);
  out += R"(,"type":"answer"},"from":"vell","type":"webrtc_answer"})";
  return out;
}

std::string candidate_text(std::string_view candidate, std::string_view sdp_mid, std::uint16_t sdp_mline_index) {
  std::string out = R"({"candidate":{"candidate":)";
  json_text::append_quoted(out, candidate);
  out += R"(,"sdpMLineIndex":)";
  out += std::to_string(sdp_mline_index);
  out += R"(,"sdpMid":)";
  json_text::append_quoted(out, sdp_mid);
  out += R"(},"from":"vell","type":"webrtc_ice_candidate"})";
  return out;
}

}  // namespace peer
