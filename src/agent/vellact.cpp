#include "src/agent/vellact.hpp"

#include <cstdio>
#include <mutex>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/clipboard.hpp"
#include "src/capture/screens.hpp"
#include "src/services/winctl/winctl.hpp"
#include "src/agent/jobs.hpp"
#include "src/agent/ocr.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/uitree.hpp"

namespace vellact {

using json = nlohmann::json;
using qm::Task;

namespace {

std::mutex g_mu;
Neighbours g_nb;
bool g_filled = false;

#ifdef QM_TEST_HOOKS
std::function<Task<std::string>(const json&)> g_test;
std::function<void(std::string_view)> g_log_sink;
#endif

void fill_defaults(Neighbours& n) {
  if (!n.move) n.move = [](double x, double y) { return input_lock::agent_move(x, y); };
  if (!n.click)
    n.click = [](std::optional<double> x, std::optional<double> y, std::uint8_t b, std::uint8_t c) {
      return input_lock::agent_click(x, y, b, c);
    };
  if (!n.type) n.type = [](std::string_view t, bool e) { return input_lock::agent_type_text(t, e); };
  if (!n.key) n.key = [](std::string_view k) { return input_lock::agent_key(k); };
  if (!n.drag)
    n.drag = [](double x, double y, double x2, double y2, std::uint8_t b) {
      return input_lock::agent_drag(x, y, x2, y2, b);
    };
  if (!n.scroll) n.scroll = [](double x, double y, double dy) { return input_lock::agent_scroll(x, y, dy); };
  if (!n.windows)
    n.windows = [] {
      std::vector<AgentWindow> out;
      for (const auto& w : winctl::list_agent_windows())
        out.push_back({static_cast<std::int64_t>(w.window), w.title, w.program, w.x, w.y, w.w, w.h, w.front});
      return out;
    };
  if (!n.window_action)
    n.window_action = [](const WindowActionRequest& r) -> std::optional<std::string> {
      winctl::WindowActionRequest req{r.has_id, r.id, r.title, r.action, r.x, r.y, r.w, r.h};
      std::string answer = winctl::agent_window_action(req);
      if (answer == "ok") return std::nullopt;
      return answer;
    };
  // One unit over twice the limit: a text of more than 8,000 characters,
  // pairs or not, reads as longer than that, so the reply can say it was cut.
  if (!n.read_clipboard) n.read_clipboard = [] { return qm::utf16_to_utf8(platform::clipboard::read_text(16'002)); };
  if (!n.write_clipboard)
    n.write_clipboard = [](std::string_view t) {
      return platform::clipboard::write_text(qm::utf8_to_utf16(first_chars(t, 8000)));
    };
  if (!n.agent_cursors) n.agent_cursors = [] { return std::vector<AgentCursor>{}; };
  if (!n.link_kind) n.link_kind = [] { return std::uint8_t(0); };
}

Neighbours& slots() {
  if (!g_filled) {
    fill_defaults(g_nb);
    g_filled = true;
  }
  return g_nb;
}

json member(const json& call, std::string_view key) {
  if (!call.is_object()) return json();
  auto it = call.find(key);
  return it == call.end() ? json() : *it;
}

std::optional<double> number_of(const json& call, std::string_view key) {
  if (!call.is_object()) return std::nullopt;
  auto it = call.find(key);
  if (it == call.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string id_of(const json& call) {
  auto s = string_param(call, "id");
  return s ? *s : std::string();
}

std::optional<std::string> op_of(const json& call) { return string_param(call, "type"); }

std::int64_t wall_ms() {
  auto ms = clock().wall_ms();
  return ms < 0 ? 0 : ms;
}

Task<std::string> place_op(std::string id, const json& call) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double x = number_of(call, "x").value_or(nan);
  double y = number_of(call, "y").value_or(nan);
  log_action("move");
  auto mv = neighbours().move;
  auto job = [mv, x, y] { return mv(x, y); };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return bare_refusal(id);
  if (*r == AgentInputOutcome::Done) co_return status_reply(id);
  co_return err_reply(id, outcome_sentence(*r));
}

Task<std::string> click_op(std::string id, const json& call) {
  std::uint8_t button = 0;
  json b = member(call, "button");
  if (b.is_string()) {
    const auto& s = b.get_ref<const std::string&>();
    if (s == "left") button = 0;
    else if (s == "right") button = 2;
    else co_return bare_refusal(id);
  }
  json d = member(call, "double");
  std::uint8_t count = d.is_boolean() && d.get<bool>() ? 2 : 1;
  auto x = number_of(call, "x");
  auto y = number_of(call, "y");
  if (x.has_value() != y.has_value()) co_return bare_refusal(id);
  log_action("click");
  auto cl = neighbours().click;
  auto job = [cl, x, y, button, count] { return cl(x, y, button, count); };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return bare_refusal(id);
  if (*r == AgentInputOutcome::Done) co_return status_reply(id);
  co_return err_reply(id, outcome_sentence(*r));
}

Task<std::string> type_op(std::string id, const json& call) {
  std::string text = string_param(call, "text").value_or("");
  std::size_t n = char_count(text);
  json e = member(call, "enter");
  bool enter = e.is_boolean() && e.get<bool>();
  if (n > 500 || (n == 0 && !enter)) co_return bare_refusal(id);
  log_action("type");
  auto ty = neighbours().type;
  auto job = [ty, text, enter] { return ty(text, enter); };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return bare_refusal(id);
  if (auto* typed = std::get_if<std::uint64_t>(&*r)) {
    json f = json::object();
    f["at"] = wall_ms();
    f["typed"] = *typed;
    co_return ok_reply(id, std::move(f));
  }
  auto o = std::get<AgentInputOutcome>(*r);
  if (o == AgentInputOutcome::Done) {
    json f = json::object();
    f["at"] = wall_ms();
    f["typed"] = n;
    co_return ok_reply(id, std::move(f));
  }
  co_return err_reply(id, outcome_sentence(o));
}

Task<std::string> key_op(std::string id, const json& call) {
  std::string text = string_param(call, "key").value_or("");
  std::string key(qm::trim(text));
  if (key.empty() || key.size() > 32) co_return bare_refusal(id);
  log_action("key");
  auto k = neighbours().key;
  auto job = [k, key] { return k(key); };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return bare_refusal(id);
  if (*r == AgentInputOutcome::Done) {
    json f = json::object();
    f["at"] = wall_ms();
    co_return ok_reply(id, std::move(f));
  }
  co_return err_reply(id, outcome_sentence(*r));
}

Task<std::string> ui_op(std::string id, const json& call) {
  auto p = uitree::read_params(string_param(call, "scope").value_or(""), string_param(call, "depth").value_or(""),
                               string_param(call, "role").value_or(""), string_param(call, "q").value_or(""),
                               string_param(call, "max").value_or(""));
  if (!p) co_return err_reply(id, p.error().text);
  log_action("ui");
  uitree::TreeParams params = *p;
  auto job = [params] { return uitree::read_tree_job(params); };
  auto r = co_await value_job<std::vector<std::string>>(std::move(job));
  if (!r) co_return err_reply(id, "The UI tree could not be read. Try scope=fg.");
  if (!*r) co_return err_reply(id, r->error().text);
  std::string t;
  for (std::size_t i = 0; i < (*r)->size(); ++i) {
    if (i) t += '\n';
    t += (**r)[i];
  }
  json f = json::object();
  f["unit"] = "px";
  f["live"] = 30;
  f["n"] = (*r)->size();
  f["t"] = std::move(t);
  co_return ok_reply(id, std::move(f));
}

Task<std::string> ocr_op(std::string id, const json& call) {
  std::optional<snapopt::ScreenRegion> region;
  if (auto r = string_param(call, "r")) {
    auto parsed = parse_region(*r);
    if (auto* e = std::get_if<std::string>(&parsed)) co_return err_reply(id, *e);
    if (auto* reg = std::get_if<snapopt::ScreenRegion>(&parsed)) region = *reg;
  }
  log_action("ocr");
  auto job = [region] { return ocr_job(region); };
  auto r = co_await value_job<OcrOutput>(std::move(job));
  if (!r) co_return err_reply(id, "OCR did not run. Try a smaller r=x,y,w,h.");
  if (!*r) co_return err_reply(id, r->error().text);
  json words = json::array();
  for (const auto& w : (*r)->words) {
    json o = json::object();
    o["t"] = w.text;
    o["x"] = w.x;
    o["y"] = w.y;
    o["w"] = w.w;
    o["h"] = w.h;
    words.push_back(std::move(o));
  }
  json f = json::object();
  f["unit"] = "px";
  f["origin"] = (*r)->origin;
  f["n"] = words.size();
  f["words"] = std::move(words);
  co_return ok_reply(id, std::move(f));
}

Task<std::string> snap_op(std::string id, const json& call) {
  log_action("snap");
  auto opts = snap_options(call);
  if (auto r = string_param(call, "r")) {
    auto parsed = parse_region(*r);
    if (auto* e = std::get_if<std::string>(&parsed)) co_return err_reply(id, *e);
  }
  std::string since = string_param(call, "since").value_or("");
  if (!check_since(since)) co_return err_reply(id, SINCE_TEXT);
  auto job = [opts] { return snapopt::snapshot(opts); };
  auto r = co_await value_job<snapopt::SnapResult>(std::move(job));
  if (!r) co_return err_reply(id, "The screen did not answer.");
  if (!*r) co_return err_reply(id, r->error().text);
  co_return ok_reply(id, snapshot_reply(**r));
}

Task<std::string> help_op(std::string id) { co_return ok_reply(id, json::object()); }

}  // namespace

// ---- slots ----

Neighbours neighbours() {
  std::lock_guard lk(g_mu);
  return slots();
}

void install(Neighbours n) {
  fill_defaults(n);
  std::lock_guard lk(g_mu);
  g_nb = std::move(n);
  g_filled = true;
}

void install_windows(std::function<std::vector<AgentWindow>()> list,
                     std::function<std::optional<std::string>(const WindowActionRequest&)> act) {
  std::lock_guard lk(g_mu);
  auto& s = slots();
  s.windows = std::move(list);
  s.window_action = std::move(act);
  fill_defaults(s);
}

void install_clipboard(std::function<std::string()> read, std::function<bool(std::string_view)> write) {
  std::lock_guard lk(g_mu);
  auto& s = slots();
  s.read_clipboard = std::move(read);
  s.write_clipboard = std::move(write);
  fill_defaults(s);
}

void install_agent_cursors(std::function<std::vector<AgentCursor>()> source) {
  std::lock_guard lk(g_mu);
  auto& s = slots();
  s.agent_cursors = std::move(source);
  fill_defaults(s);
}

void install_link_kind(std::function<std::uint8_t()> source) {
  std::lock_guard lk(g_mu);
  auto& s = slots();
  s.link_kind = std::move(source);
  fill_defaults(s);
}

qm::Clock& clock() {
  qm::Clock* c = nullptr;
  {
    std::lock_guard lk(g_mu);
    c = slots().clock;
  }
  return c ? *c : qm::real_clock();
}

// ---- helpers ----

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> read_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  auto u = read_unsigned(s);
  if (!u) return std::nullopt;
  if (neg) {
    if (*u > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return *u == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(*u);
  }
  if (*u > std::uint64_t(INT64_MAX)) return std::nullopt;
  return std::int64_t(*u);
}

std::string fold(std::string_view s) { return qm::ascii_lower(s); }

std::optional<std::string> string_param(const json& call, std::string_view key) {
  if (!call.is_object()) return std::nullopt;
  auto it = call.find(key);
  if (it == call.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- replies ----

std::string ok_reply(std::string_view id, json fields) {
  if (!fields.is_object()) fields = json::object();
  fields["id"] = std::string(id);
  fields["ok"] = true;
  fields["type"] = "vell";
  return json_text::compact(fields);
}

std::string err_reply(std::string_view id, std::string_view text) {
  json r = json::object();
  r["err"] = std::string(text);
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

std::string bare_refusal(std::string_view id) {
  json r = json::object();
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

std::string unavailable_reply(std::string_view id) { return err_reply(id, "That action is not available."); }

std::string status_reply(std::string_view id) {
  auto first = screens::first_screen_and_cursor();
  json f = json::object();
  f["at"] = wall_ms();
  f["h"] = first.height;
  f["w"] = first.width;
  f["px"] = first.cursor_x;
  f["py"] = first.cursor_y;
  auto lk = neighbours().link_kind;
  std::uint8_t kind = lk ? lk() : 0;
  f["link"] = kind == 2 ? "relay" : kind == 1 ? "direct" : "none";
  f["image"] = nullptr;
  return ok_reply(id, std::move(f));
}

std::string_view outcome_sentence(AgentInputOutcome o) {
  switch (o) {
    case AgentInputOutcome::Refused: return "That action did not land.";
    case AgentInputOutcome::Busy: return "The pointer is in use. Try again.";
    case AgentInputOutcome::PersonActive: return "A person is using the computer. The lock was released.";
    case AgentInputOutcome::Expired: return "The input lock lasted 2 seconds. Send the rest in another call.";
    case AgentInputOutcome::NoWatch: return "The user-input watch is not running. Agent mouse and keyboard stay off.";
    case AgentInputOutcome::Done: return "";
  }
  return "That action did not land.";
}

void log_action(std::string_view op) {
  static constexpr std::string_view logged[] = {"ui",   "key",  "ocr",  "win",  "type",  "clip",  "snap",
                                                "move", "wait", "drag", "click", "place", "batch", "scroll"};
  bool known = false;
  for (auto l : logged) known = known || l == op;
  if (!known) return;
  std::string line = "Quillmere: ";
  line += op;
  qm::err_line(line);
#ifdef QM_TEST_HOOKS
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lk(g_mu);
    sink = g_log_sink;
  }
  if (sink) sink(line);
#endif
}

// ---- executor and dispatcher ----

Task<std::optional<std::string>> dispatch(std::string id, std::string op, const json& call) {
  std::optional<std::string> reply;
  switch (op.size()) {
    case 2:
      if (op == "ui") reply = co_await ui_op(id, call);
      break;
    case 3:
      if (op == "ocr") reply = co_await ocr_op(id, call);
      else if (op == "win") reply = co_await win_op(id, call);
      break;
    case 4:
      if (op == "wait") reply = co_await wait_op(id, call);
      else if (op == "clip") reply = co_await clip_op(id, call);
      else if (op == "help") reply = co_await help_op(id);
      else if (op == "snap") reply = co_await snap_op(id, call);
      break;
    case 5:
      if (op == "batch") reply = co_await run_batch(id, call);
      else if (op == "uiset") reply = co_await use_element(id, "set", call);
      break;
    case 7:
      if (op == "uiclick") reply = co_await use_element(id, "click", call);
      else if (op == "uifocus") reply = co_await use_element(id, "focus", call);
      else if (op == "windows") reply = co_await windows_op(id);
      break;
    default: break;
  }
  co_return reply;
}

Task<std::string> run_action(const json& call) {
#ifdef QM_TEST_HOOKS
  std::function<Task<std::string>(const json&)> f;
  {
    std::lock_guard lk(g_mu);
    f = g_test;
  }
  if (f) co_return co_await f(call);
#endif
  std::string id = id_of(call);
  auto op = op_of(call);
  if (!op) co_return bare_refusal(id);
  if (*op == "place") co_return co_await place_op(id, call);
  if (*op == "click") co_return co_await click_op(id, call);
  if (*op == "type") co_return co_await type_op(id, call);
  if (*op == "key") co_return co_await key_op(id, call);
  static constexpr std::string_view handed[] = {"ui",   "ocr",   "win",   "wait",    "clip",    "help",
                                                "snap", "batch", "uiset", "uiclick", "uifocus", "windows"};
  bool known = false;
  for (auto h : handed) known = known || h == *op;
  if (!known) co_return bare_refusal(id);
  auto reply = co_await dispatch(id, *op, call);
  if (!reply) co_return unavailable_reply(id);
  co_return *reply;
}

#ifdef QM_TEST_HOOKS
void test_set_dispatch(std::function<Task<std::string>(const json&)> f) {
  std::lock_guard lk(g_mu);
  g_test = std::move(f);
}
void test_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_mu);
  g_log_sink = std::move(sink);
}
#endif

}  // namespace vellact
