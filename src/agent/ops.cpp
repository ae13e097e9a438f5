// The dispatcher's own small ops: the window list and window control, the
// clipboard, and waiting for a window, an element or a text.
#include <algorithm>

#include "base/text.hpp"
#include "src/agent/jobs.hpp"
#include "src/agent/ocr.hpp"
#include "src/agent/uitree.hpp"
#include "src/agent/vellact.hpp"

namespace vellact {

using json = nlohmann::json;
using qm::Task;

namespace {

const char* const MOVE_RANGE =
    "move needs x, y, w, h in pixels of the first screen. w and h are 16 to 7680. Example: "
    "{\"id\":\"123\",\"x\":10,\"y\":10,\"w\":800,\"h\":600}.";

std::optional<std::int64_t> window_id(const json& call) {
  if (!call.is_object()) return std::nullopt;
  auto it = call.find("id");
  if (it == call.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
  }
  if (it->is_string()) return read_signed(it->get_ref<const std::string&>());
  return std::nullopt;
}

constexpr std::size_t CLIP_LIMIT = 8000;

}  // namespace

std::variant<std::int64_t, std::string> move_param(const json& call, std::string_view key) {
  std::string k(key);
  if (!call.is_object() || call.find(key) == call.end())
    return "move needs " + k + ". Example: {\"id\":\"123\",\"x\":10,\"y\":10,\"w\":800,\"h\":600}.";
  const json& v = *call.find(key);
  if (v.is_number_unsigned()) {
    // A whole number past the signed range is still a pixel count, far out
    // of range: the range sentence says what is wrong with it.
    auto u = v.get<std::uint64_t>();
    return u <= std::uint64_t(INT64_MAX) ? std::int64_t(u) : INT64_MAX;
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  } else if (v.is_string()) {
    if (auto n = read_signed(v.get_ref<const std::string&>())) return *n;
  }
  return "move " + k + " must be an integer pixel.";
}

Task<std::string> windows_op(std::string id) {
  log_action("win");
  auto list_fn = neighbours().windows;
  auto job = [list_fn] { return list_fn(); };
  auto r = co_await input_job(std::move(job));
  json wins = json::array();
  if (r)
    for (const auto& w : *r) {
      json o = json::object();
      o["id"] = std::to_string(w.id);
      o["t"] = w.title;
      o["p"] = w.program;
      o["x"] = w.x;
      o["y"] = w.y;
      o["w"] = w.w;
      o["h"] = w.h;
      o["f"] = w.front ? 1 : 0;
      wins.push_back(std::move(o));
    }
  json f = json::object();
  f["unit"] = "px";
  f["wins"] = std::move(wins);
  co_return ok_reply(id, std::move(f));
}

Task<std::string> win_op(std::string id, const json& call) {
  auto op = string_param(call, "op");
  static constexpr std::string_view actions[] = {"focus", "min", "max", "restore", "move"};
  bool known = op && std::find(std::begin(actions), std::end(actions), *op) != std::end(actions);
  if (!known)
    co_return err_reply(id,
                        "win action must be focus, min, max, restore, or move. There is no launch action. Allow "
                        "programs stays off unless it is turned on at http://127.0.0.1:18740.");
  WindowActionRequest req;
  req.action = *op;
  if (auto wid = window_id(call)) {
    req.has_id = true;
    req.id = *wid;
  }
  req.title = std::string(qm::trim(string_param(call, "title").value_or("")));
  if (!req.title.empty() && char_count(req.title) > 80)
    co_return err_reply(id, "title is longer than 80 characters. Use a shorter substring, or pass id from GET /windows.");
  if (req.title.empty() && !req.has_id)
    co_return err_reply(id, "Pass id from GET /windows, or title as a substring of the window name.");
  if (req.action == "move") {
    std::int64_t v[4];
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
      auto m = move_param(call, keys[i]);
      if (auto* e = std::get_if<std::string>(&m)) co_return err_reply(id, *e);
      v[i] = std::get<std::int64_t>(m);
    }
    bool in_range = v[0] >= -7680 && v[0] <= 7680 && v[1] >= -4320 && v[1] <= 4320 && v[2] >= 16 && v[2] <= 7680 &&
                    v[3] >= 16 && v[3] <= 4320;
    if (!in_range) co_return err_reply(id, MOVE_RANGE);
    req.x = std::int32_t(v[0]);
    req.y = std::int32_t(v[1]);
    req.w = std::int32_t(v[2]);
    req.h = std::int32_t(v[3]);
  }
  log_action("win");
  auto act = neighbours().window_action;
  auto job = [act, req] { return act(req); };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return err_reply(id, "That window could not be changed. Call GET /windows.");
  if (*r) co_return err_reply(id, **r);
  json f = json::object();
  f["op"] = *op;
  co_return ok_reply(id, std::move(f));
}

Task<std::string> clip_op(std::string id, const json& call) {
  bool has_text = call.is_object() && call.find("text") != call.end();
  if (!has_text) {
    log_action("clip");
    auto read = neighbours().read_clipboard;
    auto job = [read] { return read(); };
    auto r = co_await input_job(std::move(job));
    std::string all = r ? std::move(*r) : std::string();
    std::string_view kept = first_chars(all, CLIP_LIMIT);
    json f = json::object();
    f["text"] = std::string(kept);
    f["n"] = char_count(kept);
    f["cut"] = kept.size() < all.size() ? 1 : 0;
    co_return ok_reply(id, std::move(f));
  }
  const json& t = *call.find("text");
  if (!t.is_string())
    co_return err_reply(id, "text must be a string. At most 8000 characters. Send an empty string to clear the clipboard.");
  std::string text = t.get<std::string>();
  std::size_t n = char_count(text);
  if (n > CLIP_LIMIT) co_return err_reply(id, "text is longer than 8000 characters. Send a shorter string.");
  log_action("clip");
  auto write = neighbours().write_clipboard;
  auto job = [write, text] { return write(text); };
  auto r = co_await input_job(std::move(job));
  if (!r || !*r) co_return err_reply(id, "The clipboard could not be written. Try a shorter string.");
  json f = json::object();
  f["n"] = n;
  co_return ok_reply(id, std::move(f));
}

bool presence_check(std::string_view kind, std::string_view value) {
  std::string needle = fold(qm::trim(value));
  if (needle.empty()) return false;
  if (kind == "el") {
    auto p = uitree::read_params("fg", "4", "", "", "80");
    if (!p) return false;
    auto list = uitree::read_tree(*p);
    if (!list) return false;
    return std::any_of(list->begin(), list->end(),
                       [&](const uitree::UiElement& e) { return fold(e.name).find(needle) != std::string::npos; });
  }
  if (kind == "text") {
    auto in = ocr_prepare(std::nullopt);
    if (!in) return false;
    auto words = ocr_run(in->bgra, in->width, in->height);
    if (!words) return false;
    std::string joined;
    for (const auto& w : *words) {
      std::string f = fold(w.text);
      if (f.find(needle) != std::string::npos) return true;
      if (!joined.empty()) joined += ' ';
      joined += f;
    }
    return joined.find(needle) != std::string::npos;
  }
  auto list = neighbours().windows();
  return std::any_of(list.begin(), list.end(),
                     [&](const AgentWindow& w) { return fold(w.title).find(needle) != std::string::npos; });
}

Task<std::string> wait_op(std::string id, const json& call) {
  std::string kind, value;
  int given = 0;
  for (const char* k : {"win", "el", "text"}) {
    auto v = string_param(call, k);
    if (v && !v->empty()) {
      ++given;
      kind = k;
      value = *v;
    }
  }
  if (given != 1)
    co_return err_reply(id,
                        "Pass one of win, el, or text. Example: /wait?win=Notepad&t=5. Add gone=1 to wait until it leaves.");
  if (char_count(value) > 80)
    co_return err_reply(id, "The wait text is longer than 80 characters. Use a shorter title, name, or word.");
  std::uint64_t t = 5;
  auto ts = string_param(call, "t");
  if (ts && !ts->empty()) {
    auto n = read_unsigned(*ts);
    if (!n) co_return err_reply(id, "t is seconds from 0 to 30.");
    if (*n > 30) co_return err_reply(id, "t is seconds from 0 to 30. Example: t=5.");
    t = *n;
  }
  auto gs = string_param(call, "gone");
  bool gone = gs && (*gs == "1" || qm::ascii_lower(*gs) == "true");
  log_action("wait");
  auto& clk = clock();
  auto deadline = clk.now() + std::chrono::seconds(t);
  auto pause = kind == "text" ? std::chrono::milliseconds(700) : std::chrono::milliseconds(250);
  while (true) {
    auto job = [kind, value] { return presence_check(kind, value); };
    auto r = co_await input_job(std::move(job));
    bool present = r.value_or(false);
    if (present != gone) {
      json f = json::object();
      f["gone"] = gone ? 1 : 0;
      co_return ok_reply(id, std::move(f));
    }
    if (clk.now() >= deadline)
      co_return err_reply(id, "Timed out after " + std::to_string(t) +
                                  " seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET "
                                  "/ui, or GET /ocr.");
    co_await clk.sleep_for(pause);
  }
}

}  // namespace vellact
