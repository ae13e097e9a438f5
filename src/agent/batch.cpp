// A batch of input actions: every action is checked before the first runs;
// then they run in order, each input action taking the input lock for
// itself, and an optional snapshot closes the reply.
#include <cmath>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "src/agent/jobs.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/vellact.hpp"

namespace vellact {

using json = nlohmann::json;
using qm::Task;

namespace {

enum class Kind : std::uint8_t { Move = 0, Click = 1, Drag = 2, Scroll = 3, Type = 4, Key = 5, Wait = 6 };

struct BatchAction {
  Kind kind = Kind::Move;
  bool has_point = false;
  double x = 0, y = 0, x2 = 0, y2 = 0, dy = 0;
  std::uint8_t button = 0, count = 1;
  std::string text;
  bool enter = false;
  std::uint64_t ms = 0;
};

constexpr std::size_t MAX_ACTIONS = 24;

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::variant<double, std::string> fraction_param(const json& a, const char* key, std::size_t i) {
  const json* v = member(a, key);
  if (v && v->is_number()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d >= 0 && d <= 1) return d;
  }
  return action_error(std::string(key) + " is a fraction from 0 to 1.", i);
}

std::variant<std::uint8_t, std::string> button_param(const json& a, std::size_t i) {
  const json* v = member(a, "b");
  if (!v) v = member(a, "button");
  if (!v || !v->is_string()) return std::uint8_t(0);
  std::string s = qm::ascii_lower(v->get_ref<const std::string&>());
  if (s == "left" || s == "0") return std::uint8_t(0);
  if (s == "right" || s == "2") return std::uint8_t(2);
  return action_error("b is left or right.", i);
}

std::optional<std::uint64_t> non_negative_int(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
  return std::nullopt;
}

// One action read and checked; the refusal sentence on failure.
std::variant<BatchAction, std::string> read_action(const json& a, std::size_t i, std::size_t& typed,
                                                   std::uint64_t& waited) {
  BatchAction b;
  std::string op;
  if (a.is_object())
    if (const json* o = member(a, "op"); o && o->is_string()) op = std::string(qm::trim(o->get_ref<const std::string&>()));
  static const json empty = json::object();
  const json& obj = a.is_object() ? a : empty;
  auto frac = [&](const char* k, double& out) -> std::optional<std::string> {
    auto r = fraction_param(obj, k, i);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    out = std::get<double>(r);
    return std::nullopt;
  };
  auto button = [&]() -> std::optional<std::string> {
    auto r = button_param(obj, i);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    b.button = std::get<std::uint8_t>(r);
    return std::nullopt;
  };
  if (op == "run" || op == "exec" || op == "open" || op == "start" || op == "launch")
    return action_error(
        "op launch is not available. Allow programs stays off unless it is turned on at http://127.0.0.1:18740. Use "
        "key and type.",
        i);
  if (op == "move") {
    b.kind = Kind::Move;
    if (auto e = frac("x", b.x)) return *e;
    if (auto e = frac("y", b.y)) return *e;
    return b;
  }
  if (op == "click") {
    b.kind = Kind::Click;
    b.has_point = member(obj, "x") || member(obj, "y");
    if (b.has_point) {
      if (auto e = frac("x", b.x)) return *e;
      if (auto e = frac("y", b.y)) return *e;
    }
    if (auto e = button()) return *e;
    const json* d = member(obj, "double");
    if (d && d->is_boolean() && d->get<bool>()) b.count = 2;
    else if (auto n = non_negative_int(member(obj, "n")); n && *n == 2) b.count = 2;
    else b.count = 1;
    return b;
  }
  if (op == "drag") {
    b.kind = Kind::Drag;
    if (auto e = frac("x", b.x)) return *e;
    if (auto e = frac("y", b.y)) return *e;
    if (auto e = frac("x2", b.x2)) return *e;
    if (auto e = frac("y2", b.y2)) return *e;
    if (auto e = button()) return *e;
    return b;
  }
  if (op == "scroll") {
    b.kind = Kind::Scroll;
    if (auto e = frac("x", b.x)) return *e;
    if (auto e = frac("y", b.y)) return *e;
    const json* d = member(obj, "dy");
    bool ok = d && d->is_number();
    if (ok) {
      b.dy = d->get<double>();
      ok = b.dy >= -4 && b.dy <= 4 && b.dy != 0;
    }
    if (!ok) return action_error("scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you.", i);
    return b;
  }
  if (op == "type") {
    b.kind = Kind::Type;
    const json* t = member(obj, "text");
    b.text = t && t->is_string() ? t->get<std::string>() : std::string();
    const json* e = member(obj, "enter");
    b.enter = e && e->is_boolean() && e->get<bool>();
    std::size_t n = char_count(b.text);
    if (n > 500 || (n == 0 && !b.enter))
      return action_error("type text is a string of at most 500 characters. Set enter true to press Enter.", i);
    typed += n;
    if (typed > 2000) return action_error("the batch types more than 2000 characters. Split it.", i);
    return b;
  }
  if (op == "key") {
    b.kind = Kind::Key;
    const json* k = member(obj, "key");
    b.text = std::string(qm::trim(k && k->is_string() ? k->get_ref<const std::string&>() : std::string_view()));
    if (b.text.empty() || b.text.size() > 32 || b.text.find_first_of("\r\n") != std::string::npos)
      return action_error("key is a name or combo such as enter or ctrl+shift+t, at most 32 characters.", i);
    return b;
  }
  if (op == "wait") {
    b.kind = Kind::Wait;
    auto ms = non_negative_int(member(obj, "ms"));
    if (!ms || *ms > 5000)
      return action_error("wait ms is 0 to 5000. The whole batch may wait at most 5000 ms. Use GET /wait for longer.", i);
    b.ms = *ms;
    waited += *ms;
    if (waited > 5000)
      return action_error("the batch waits more than 5000 ms in total. Shorten the waits or use GET /wait.", i);
    return b;
  }
  return action_error("op must be move, click, drag, scroll, type, key, or wait.", i);
}

std::string_view not_landed(Kind k) {
  switch (k) {
    case Kind::Move: return "move did not land. x and y are fractions from 0 to 1.";
    case Kind::Click:
      return "click did not land. Leave x and y off to click where the cursor is, or pass fractions from 0 to 1.";
    case Kind::Drag: return "drag did not land. x, y, x2, y2 are fractions from 0 to 1.";
    case Kind::Scroll: return "scroll did not land. dy is from -4 to 4.";
    case Kind::Type: return "type did not write. Check that a text field is focused.";
    case Kind::Key: return "That key is not recognized. Use enter, tab, esc, arrows, or a combo such as ctrl+shift+t.";
    case Kind::Wait: break;
  }
  return "That action did not land.";
}

std::string fail_at(std::string_view id, std::size_t i, std::string_view sentence) {
  json r = json::object();
  r["err"] = std::string(sentence);
  r["i"] = i;
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

}  // namespace

std::string action_error(std::string_view sentence, std::size_t index) {
  return std::string(sentence) + " (action " + std::to_string(index) + ")";
}

Task<std::string> run_batch(std::string id, const json& call) {
  const json* a = call.is_object() ? member(call, "a") : nullptr;
  if (!a || !a->is_array()) co_return err_reply(id, "a must be a list. Example: {\"a\":[{\"op\":\"key\",\"key\":\"enter\"}]}.");
  if (a->empty()) co_return err_reply(id, "a is empty. Add at least one action.");
  if (a->size() > MAX_ACTIONS)
    co_return err_reply(id, "a has more than " + std::to_string(MAX_ACTIONS) + " actions. Split the list.");
  std::vector<BatchAction> list;
  std::size_t typed = 0;
  std::uint64_t waited = 0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto r = read_action((*a)[i], i, typed, waited);
    if (auto* e = std::get_if<std::string>(&r)) co_return err_reply(id, *e);
    list.push_back(std::move(std::get<BatchAction>(r)));
  }
  std::optional<json> snap;
  if (const json* s = member(call, "snap"); s && !s->is_null()) {
    if (!s->is_object()) co_return err_reply(id, "snap must be an object, such as {\"w\":480,\"q\":40,\"gray\":1}.");
    snap = *s;
  }
  log_action("batch");

  auto nb = neighbours();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const BatchAction& b = list[i];
    if (b.kind == Kind::Wait) {
      log_action("wait");
      co_await clock().sleep_for(std::chrono::milliseconds(b.ms));
      continue;
    }
    if (b.kind == Kind::Type) log_action("type");
    if (b.kind == Kind::Key) log_action("key");
    std::optional<AgentInputOutcome> outcome;
    if (b.kind == Kind::Type) {
      auto job = [nb, b] { return nb.type(b.text, b.enter); };
      auto r = co_await input_job(std::move(job));
      if (r) {
        if (auto* n = std::get_if<std::uint64_t>(&*r)) {
          outcome = (*n > 0 || b.enter) ? AgentInputOutcome::Done : AgentInputOutcome::Refused;
        } else {
          outcome = std::get<AgentInputOutcome>(*r);
        }
      }
    } else {
      auto job = [nb, b]() -> AgentInputOutcome {
        switch (b.kind) {
          case Kind::Move: return nb.move(b.x, b.y);
          case Kind::Click:
            return b.has_point ? nb.click(b.x, b.y, b.button, b.count)
                               : nb.click(std::nullopt, std::nullopt, b.button, b.count);
          case Kind::Drag: return nb.drag(b.x, b.y, b.x2, b.y2, b.button);
          case Kind::Scroll: return nb.scroll(b.x, b.y, b.dy);
          case Kind::Key: return nb.key(b.text);
          default: return AgentInputOutcome::Refused;
        }
      };
      auto r = co_await input_job(std::move(job));
      if (r) outcome = *r;
    }
    if (outcome == AgentInputOutcome::Done) {
      switch (b.kind) {
        case Kind::Move: log_action("move"); break;
        case Kind::Click: log_action("click"); break;
        case Kind::Drag: log_action("drag"); break;
        case Kind::Scroll: log_action("scroll"); break;
        default: break;
      }
      continue;
    }
    if (!outcome || *outcome == AgentInputOutcome::Refused) co_return fail_at(id, i, not_landed(b.kind));
    co_return fail_at(id, i, outcome_sentence(*outcome));
  }

  json fields = json::object();
  fields["n"] = list.size();
  if (snap) {
    auto opts = snap_options(*snap);
    auto job = [opts] { return snapopt::snapshot(opts); };
    auto r = co_await value_job<snapopt::SnapResult>(std::move(job));
    if (!r) co_return err_reply(id, "The screen did not answer.");
    if (!*r) co_return err_reply(id, r->error().text);
    json extra = snapshot_reply(**r);
    for (auto& [k, v] : extra.items()) fields[k] = v;
  }
  co_return ok_reply(id, std::move(fields));
}

}  // namespace vellact
