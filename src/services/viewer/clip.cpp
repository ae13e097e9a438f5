#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "platform/clipboard.hpp"
#include "src/services/viewer/requests.hpp"

namespace services {

using nlohmann::json;

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return std::string(s.substr(0, i));
  return std::string(s);
}

}  // namespace

ClipRequest parse_clip_request(std::string_view text) {
  auto j = json_text::parse_outside(text);
  if (!j.is_object()) return {};
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || *t != "clip") return {};
  auto d = j.find("dir");
  if (d == j.end() || !d->is_string()) return {};
  if (*d == "get") return ClipRead{};
  if (*d != "put") return {};
  auto s = j.find("s");
  if (s == j.end() || !s->is_string()) return {};
  const auto& text_s = s->get_ref<const std::string&>();
  std::size_t n = chars(text_s);
  if (n < 1 || n > kClipLimit) return {};
  return ClipWrite{text_s};
}

std::string read_clipboard() {
  auto units = platform::clipboard::read_text(kClipLimit);
  // A character cut in half by the limit is left out whole, not answered
  // as U+FFFD.
  if (units.size() == kClipLimit && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return qm::utf16_to_utf8(units);
}

std::string clip_reply(std::string_view text) {
  return json_text::compact(json{{"s", first_chars(text, kClipLimit)}, {"t", "clip"}});
}

bool write_clipboard(std::string_view text) {
  return platform::clipboard::write_text(qm::utf8_to_utf16(first_chars(text, kClipLimit)));
}

}  // namespace services
