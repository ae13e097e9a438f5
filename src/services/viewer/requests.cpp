#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "src/services/viewer/requests.hpp"

namespace services {

using nlohmann::json;

namespace {

bool has_type(std::string_view text, std::string_view type, json* out = nullptr) {
  auto j = json_text::parse_outside(text);
  if (!j.is_object()) return false;
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || *t != type) return false;
  if (out) *out = std::move(j);
  return true;
}

// A number too large for a double (1e400) is still a number, just not a known
// one; nlohmann refuses the whole text for it. Such literals become null
// here, outside strings, which the statistics line writes as "unknown" too.
std::string overflowing_numbers_as_null(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                   text[end] == '+' || text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
        ++end;
      std::string_view lit = text.substr(i, end - i);
      bool too_big = json_text::overflows_double(lit);
      out += too_big ? std::string_view("null") : lit;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string number(const json& j, const char* key, bool ms) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "unknown";
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v >= 1e9) return "unknown";
  auto r = static_cast<std::uint64_t>(std::round(v));  // halves away from zero
  return std::to_string(r) + (ms ? " ms" : "");
}

}  // namespace

StatsOutcome log_viewer_stats(std::string_view text, std::uint64_t& last_ms, std::uint64_t now_ms) {
  if (text.size() < 12 || !text.starts_with(R"({"t":"vstat")")) return {};
  if (last_ms != kNever) {
    std::uint64_t since = now_ms < last_ms ? 0 : now_ms - last_ms;
    if (since < 4000) return {true, std::nullopt};
  }
  json j;
  if (!has_type(overflowing_numbers_as_null(text), "vstat", &j)) return {true, std::nullopt};
  std::string path = "path unknown";
  if (auto p = j.find("path"); p != j.end() && p->is_string() && (*p == "direct" || *p == "relay"))
    path = p->get<std::string>();
  std::string line = "Quillmere viewer, last 5 s: frames received " + number(j, "rx", false) + ", decoded " +
                     number(j, "dec", false) + ", dropped " + number(j, "drop", false) + ", packets lost " +
                     number(j, "lost", false) + ", jitter buffer " + number(j, "jb", true) + ", RTT " +
                     number(j, "rtt", true) + ", " + number(j, "fps", false) + " fps shown, " + path;
  last_ms = now_ms;
  return {true, std::move(line)};
}

bool is_mon_request(std::string_view text) { return has_type(text, "mon"); }
bool is_keyframe_request(std::string_view text) { return has_type(text, "kf"); }
bool is_loss_note(std::string_view text) { return has_type(text, "loss"); }

std::optional<Quality> parse_quality_request(std::string_view text) {
  json j;
  if (!has_type(text, "q", &j)) return std::nullopt;
  auto n = j.find("n");
  if (n == j.end() || !n->is_number_unsigned() || n->get<std::uint64_t>() >= 4) return std::nullopt;
  Quality q;
  q.level = static_cast<std::uint8_t>(n->get<std::uint64_t>());
  q.fps = 30;
  if (auto f = j.find("fps"); f != j.end() && f->is_number_unsigned()) {
    auto low = static_cast<std::uint32_t>(f->get<std::uint64_t>());
    if (low == 15 || low == 60) q.fps = static_cast<std::uint8_t>(low);
  }
  return q;
}

std::uint8_t parse_audio_request(std::string_view text) {
  json j;
  if (!has_type(text, "aud", &j)) return 2;
  auto on = j.find("on");
  if (on == j.end() || !on->is_boolean()) return 2;
  return on->get<bool>() ? 1 : 0;
}

bool other_viewer_active(std::uint64_t owner_session, std::optional<Mono> owner_at, std::uint64_t session, Mono now) {
  if (!owner_at || owner_session == session) return false;
  return *owner_at > now || now - *owner_at < std::chrono::milliseconds(1500);
}

bool busy_notice_due(std::optional<Mono>& last_notice, Mono now) {
  if (last_notice && *last_notice <= now && now - *last_notice < std::chrono::seconds(3)) return false;
  if (last_notice && *last_notice > now) return false;
  last_notice = now;
  return true;
}

std::string busy_message(std::string_view title) {
  std::string t(qm::trim(title));
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && count++ == 60) {
      t.resize(i);
      break;
    }
  std::string out = R"({"t":"busy","title":)";
  if (qm::is_valid_utf8(t)) json_text::append_quoted(out, t);
  else out += "\"\"";
  return out + "}";
}

}  // namespace services
