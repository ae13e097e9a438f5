#include "src/session/dispatch_services.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text.hpp"

namespace peer {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Viewer texts here are at most 2,048 bytes and never nest deeper than an
// object holding an array.
constexpr std::size_t VIEWER_DEPTH = 8;

json parse_viewer(std::string_view text) { return json_text::parse_outside(text, VIEWER_DEPTH); }

bool kind_is(const json& j, std::string_view kind) {
  if (!j.is_object()) return false;
  auto it = j.find("t");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

bool kind_is(std::string_view text, std::string_view kind) { return kind_is(parse_viewer(text), kind); }

// The first `n` code points of a valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string stat_value(const json& j, const char* key, bool ms) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "unknown";
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v >= 1e9) return "unknown";
  auto n = static_cast<std::uint64_t>(std::round(v));
  return std::to_string(n) + (ms ? " ms" : "");
}

class LeastServices final : public ViewerServices {
 public:
  std::optional<std::vector<std::string>> handle_file_request(std::string_view) override { return std::nullopt; }
  ClipRequest parse_clip_request(std::string_view) override { return {}; }
  std::string read_clipboard() override { return {}; }
  bool write_clipboard(std::string_view) override { return false; }
  std::string clip_reply(std::string_view text) override {
    std::string out = "{\"s\":";
    json_text::append_quoted(out, first_chars(text, 8000));
    out += ",\"t\":\"clip\"}";
    return out;
  }

  StatsOutcome log_viewer_stats(std::string_view text, std::atomic<std::uint64_t>& stamp,
                                std::uint64_t now_ms) override {
    if (text.size() < 12 || !text.starts_with(R"({"t":"vstat")")) return {};
    std::uint64_t last = stamp.load();
    if (last != ~std::uint64_t{0} && (now_ms < last ? 0 : now_ms - last) < 4000) return {StatsOutcome::Kind::quiet, {}};
    json j = parse_viewer(text);
    if (!kind_is(j, "vstat")) return {StatsOutcome::Kind::quiet, {}};
    std::string path = "path unknown";
    if (auto it = j.find("path"); it != j.end() && it->is_string()) {
      const auto& p = it->get_ref<const std::string&>();
      if (p == "direct" || p == "relay") path = p;
    }
    std::string line = "Quillmere viewer, last 5 s: frames received " + stat_value(j, "rx", false) + ", decoded " +
                       stat_value(j, "dec", false) + ", dropped " + stat_value(j, "drop", false) + ", packets lost " +
                       stat_value(j, "lost", false) + ", jitter buffer " + stat_value(j, "jb", true) + ", RTT " +
                       stat_value(j, "rtt", true) + ", " + stat_value(j, "fps", false) + " fps shown, " + path;
    stamp.store(now_ms);
    return {StatsOutcome::Kind::line, std::move(line)};
  }

  bool is_mon_request(std::string_view text) override { return kind_is(text, "mon"); }
  bool is_keyframe_request(std::string_view text) override { return kind_is(text, "kf"); }
  bool is_loss_note(std::string_view text) override { return kind_is(text, "loss"); }

  std::optional<QualityRequest> parse_quality_request(std::string_view text) override {
    json j = parse_viewer(text);
    if (!kind_is(j, "q")) return std::nullopt;
    auto n = j.find("n");
    if (n == j.end() || !n->is_number_unsigned() || n->get<std::uint64_t>() > 3) return std::nullopt;
    QualityRequest q;
    q.level = static_cast<std::uint8_t>(n->get<std::uint64_t>());
    if (auto f = j.find("fps"); f != j.end() && f->is_number_unsigned()) {
      auto low = static_cast<std::uint32_t>(f->get<std::uint64_t>());
      if (low == 15 || low == 60) q.fps = low;
    }
    return q;
  }

  AudioRequest parse_audio_request(std::string_view text) override {
    json j = parse_viewer(text);
    if (!kind_is(j, "aud")) return AudioRequest::none;
    auto on = j.find("on");
    if (on == j.end() || !on->is_boolean()) return AudioRequest::none;
    return on->get<bool>() ? AudioRequest::on : AudioRequest::off;
  }

  bool surface_request(std::string_view, StreamSlots&) override { return false; }

  WinParse parse_window_request(std::string_view text) override {
    WinParse p;
    if (!text.starts_with(R"({"t":"win",)")) return p;
    json j = parse_viewer(text);
    auto seq = j.is_object() ? j.find("seq") : j.end();
    if (!j.is_object() || seq == j.end() || !seq->is_number_unsigned()) {
      p.kind = WinParse::Kind::word;
      p.word = "bad";
      return p;
    }
    p.kind = WinParse::Kind::request;
    p.seq = p.request.seq = seq->get<std::uint64_t>();
    auto op = j.find("op");
    p.request.close = op != j.end() && op->is_string() && op->get_ref<const std::string&>() == "close";
    p.request.text = std::string(text);
    return p;
  }

  bool admit_window_request(WindowLimiter& l, bool close, qm::Clock::Mono now) override {
    while (!l.recent.empty() && !(now - l.recent.front() < 1s)) l.recent.pop_front();
    if (l.recent.size() >= 5) return false;
    if (close && l.last_close && now - *l.last_close < 2s) return false;
    l.recent.push_back(now);
    if (close) l.last_close = now;
    return true;
  }

  std::optional<std::string> window_action(const WinRequest&, std::uint64_t) override { return "refused"; }
  std::string wins_message() override { return R"({"t":"wins","items":[]})"; }

  bool busy_notice_due(BusyStamp& s, qm::Clock::Mono now) override {
    if (s.at && !(now >= *s.at && now - *s.at >= 3s)) return false;
    s.at = now;
    return true;
  }

  std::string busy_message(std::string_view title) override {
    std::string out = R"({"t":"busy","title":)";
    json_text::append_quoted(out, first_chars(qm::trim(title), 60));
    out += "}";
    return out;
  }
};

std::mutex g_mu;
std::shared_ptr<ViewerServices> g_services;

}  // namespace

std::shared_ptr<ViewerServices> least_viewer_services() { return std::make_shared<LeastServices>(); }

std::shared_ptr<ViewerServices> viewer_services() {
  std::lock_guard lk(g_mu);
  if (!g_services) g_services = least_viewer_services();
  return g_services;
}

void set_viewer_services(std::shared_ptr<ViewerServices> s) {
  std::lock_guard lk(g_mu);
  g_services = std::move(s);
}

}  // namespace peer
