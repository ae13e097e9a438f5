#include "src/services/viewer/window_requests.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/capture.hpp"
#include "platform/windows.hpp"
#include "src/input/input_lock.hpp"
#include "src/services/winctl/winctl.hpp"

namespace services {

using nlohmann::json;

namespace {

std::optional<std::int64_t> window_id(const json& j) {
  auto it = j.find("id");
  if (it == j.end()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) neg = d[0] == '-', d.remove_prefix(1);
    if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::string full = (neg ? "-" : "") + std::string(d);
    auto [p, ec] = std::from_chars(full.data(), full.data() + full.size(), v);
    if (ec != std::errc() || p != full.data() + full.size()) return std::nullopt;
  } else if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::int32_t> whole(const json& j, const char* key, std::int32_t lo, std::int32_t hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double d = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    d = static_cast<double>(u);
  } else if (it->is_number_integer()) {
    d = static_cast<double>(it->get<std::int64_t>());
  } else {
    d = it->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  }
  if (d < lo || d > hi) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

}  // namespace

WinParse parse_window_request(std::string_view text) {
  if (text.size() < 11 || !text.starts_with(R"({"t":"win",)")) return {};
  auto j = json_text::parse_outside(text);
  if (j.is_discarded()) return WinParseError{0, "bad"};
  if (!j.is_object()) return {};
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || *t != "win") return {};
  WinRequest r;
  if (auto s = j.find("seq"); s != j.end() && s->is_number_unsigned())
    r.seq = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->get<std::uint64_t>(), 4294967295u));
  auto id = window_id(j);
  if (!id) return WinParseError{r.seq, "gone"};
  r.id = *id;
  auto op = j.find("op");
  if (op == j.end() || !op->is_string()) return WinParseError{r.seq, "bad"};
  const auto& o = op->get_ref<const std::string&>();
  if (o == "min") r.op = WinOp::min;
  else if (o == "max") r.op = WinOp::max;
  else if (o == "focus") r.op = WinOp::focus;
  else if (o == "close") r.op = WinOp::close;
  else if (o == "restore") r.op = WinOp::restore;
  else if (o == "snap") {
    r.op = WinOp::snap;
    auto s = j.find("snap");
    if (s == j.end() || !s->is_string()) return WinParseError{r.seq, "bad"};
    if (*s == "left") r.side = SnapSide::left;
    else if (*s == "right") r.side = SnapSide::right;
    else if (*s == "full") r.side = SnapSide::full;
    else return WinParseError{r.seq, "bad"};
  } else if (o == "move") {
    r.op = WinOp::move;
    auto x = whole(j, "x", -7680, 7680), y = whole(j, "y", -4320, 4320), w = whole(j, "w", 64, 7680),
         h = whole(j, "h", 64, 4320);
    if (!x || !y || !w || !h) return WinParseError{r.seq, "bad"};
    r.x = *x, r.y = *y, r.w = *w, r.h = *h;
  } else {
    return WinParseError{r.seq, "bad"};
  }
  return r;
}

bool admit_window_request(WindowRateRecord& r, bool is_close, Mono now) {
  while (!r.admitted.empty() && r.admitted.front() <= now && now - r.admitted.front() >= std::chrono::seconds(1))
    r.admitted.pop_front();
  if (r.admitted.size() >= 5) return false;
  if (is_close) {
    if (r.last_close && (*r.last_close > now || now - *r.last_close < std::chrono::seconds(2))) return false;
    r.last_close = now;
  }
  r.admitted.push_back(now);
  return true;
}

std::string winr_ok(std::uint32_t seq) { return R"({"t":"winr","seq":)" + std::to_string(seq) + R"(,"ok":true})"; }

std::string winr_refused(std::uint32_t seq, std::string_view why) {
  return R"({"t":"winr","seq":)" + std::to_string(seq) + R"(,"ok":false,"why":")" + std::string(why) + "\"}";
}

}  // namespace services

namespace winctl {

namespace pc = platform::capture;
namespace pw = platform::windows;
using services::SnapSide;
using services::WinOp;

namespace {

const char* action_word(const services::WinRequest& r) {
  switch (r.op) {
    case WinOp::focus: return "focus";
    case WinOp::min: return "min";
    case WinOp::max: return "max";
    case WinOp::restore: return "restore";
    case WinOp::snap: return r.side == SnapSide::left ? "snap left" : r.side == SnapSide::right ? "snap right" : "snap full";
    case WinOp::move: return "move";
    case WinOp::close: return "close";
  }
  return "focus";
}

std::int32_t margin(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 32)); }

std::optional<std::string> snap_half(WindowId w, bool left) {
  if (pw::is_iconic(w) || pw::is_zoomed(w)) pw::show(w, pw::kRestore);
  auto work = pw::work_area_near(w);
  if (!work) return "refused";
  std::int32_t ml = 0, mt = 0, mr = 0, mb = 0;
  auto outer = pw::window_rect(w);
  auto frame = pw::visible_frame(w);
  if (outer && frame) {
    ml = margin(std::int64_t{frame->left} - outer->left);
    mt = margin(std::int64_t{frame->top} - outer->top);
    mr = margin(std::int64_t{outer->right} - frame->right);
    mb = margin(std::int64_t{outer->bottom} - frame->bottom);
  }
  std::int64_t width = std::int64_t{work->right} - work->left;
  if (width < 3) width = 2;
  std::int64_t middle = work->left + width / 2;
  std::int64_t from = left ? work->left : middle, to = left ? middle : work->right;
  std::int64_t height = std::int64_t{work->bottom} - work->top;
  auto placed = set_window_rect(w, static_cast<std::int32_t>(from - ml), static_cast<std::int32_t>(work->top - mt),
                                static_cast<std::int32_t>(to - from + ml + mr), static_cast<std::int32_t>(height + mt + mb));
  if (!placed) return "refused";
  return std::nullopt;
}

std::optional<std::string> act(const services::WinRequest& r, WindowId w) {
  switch (r.op) {
    case WinOp::min:
      pw::show(w, pw::kShowMinimize);
      return pw::is_iconic(w) ? std::nullopt : std::optional<std::string>("refused");
    case WinOp::max:
      pw::show(w, pw::kShowMaximized);
      return pw::is_zoomed(w) ? std::nullopt : std::optional<std::string>("refused");
    case WinOp::restore:
      pw::show(w, pw::kRestore);
      return !pw::is_iconic(w) && !pw::is_zoomed(w) ? std::nullopt : std::optional<std::string>("refused");
    case WinOp::snap:
      if (r.side == SnapSide::full) {
        pw::show(w, pw::kShowMaximized);
        return pw::is_zoomed(w) ? std::nullopt : std::optional<std::string>("refused");
      }
      return snap_half(w, r.side == SnapSide::left);
    case WinOp::move: {
      Origin o = screen_origin();
      std::int32_t x = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{o.x} + r.x, INT32_MIN / 2, INT32_MAX / 2));
      std::int32_t y = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{o.y} + r.y, INT32_MIN / 2, INT32_MAX / 2));
      auto on = title_bar_on_screen(x, y, r.w, r.h);
      if (!on) return "refused";
      if (!*on) return "offscreen";
      if (pw::is_iconic(w) || pw::is_zoomed(w)) pw::show(w, pw::kRestore);
      if (!set_window_rect(w, x, y, r.w, r.h)) return "refused";
      return std::nullopt;
    }
    case WinOp::close:
      return pw::post_close(w) ? std::nullopt : std::optional<std::string>("refused");
    case WinOp::focus:
      bring_to_front(w);
      if (pc::foreground_window() == w) return std::nullopt;
      return needs_admin(w) ? "admin" : "refused";
  }
  return "refused";
}

}  // namespace

std::optional<std::string> window_action(const services::WinRequest& r, std::uint64_t session) {
  input_lock::note_person_input();
  input_lock::ModeScope viewer(input_lock::Mode::Viewer);
  auto w = static_cast<WindowId>(r.id);
  std::string program;
  for (const auto& p : list_windows())
    if (p.window == w) {
      program = std::string(qm::trim(program_name(p.pid)));
      break;
    }
  if (program.empty()) program = "a program";
  std::optional<std::string> why;
  if (!is_listed_window(w)) why = "gone";
  else if (r.op != WinOp::focus && needs_admin(w)) why = "admin";
  else why = act(r, w);
  std::string line = std::string("Quillmere window: ") + action_word(r) + " by viewer " + std::to_string(session) + " on " + program;
  if (why) line += " not done (" + *why + ")";
  qm::err_line(line);
  return why;
}

}  // namespace winctl
