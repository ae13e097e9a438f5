#include "src/agent/uitree.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"
#include "src/capture/screens.hpp"
#include "src/input/input_lock.hpp"
#include "src/agent/jobs.hpp"
#include "src/agent/vellact.hpp"

namespace uitree {

namespace uia = platform::uia;

namespace {

struct Role {
  std::int32_t type;
  std::string_view word;
};
constexpr Role ROLE_TABLE[] = {{50000, "button"}, {50002, "checkbox"}, {50003, "combo"},  {50004, "edit"},
                               {50005, "link"},   {50006, "image"},    {50007, "item"},   {50011, "menu"},
                               {50013, "radio"},  {50015, "slider"},   {50019, "tab"},    {50020, "text"},
                               {50030, "document"}, {50032, "window"}};

constexpr std::size_t WALK_CHILDREN = 48;
constexpr std::size_t FIND_CHILDREN = 40;
constexpr std::uint32_t FIND_LEVELS = 7;
constexpr std::int64_t ID_LIFE_MS = 30'000;

struct Stored {
  std::mutex mu;
  std::optional<std::vector<UiElement>> elements;
  qm::Clock::Mono read_at{};
};
Stored& stored() {
  static Stored s;
  return s;
}

std::string root_error_text(uia::RootError e) {
  switch (e) {
    case uia::RootError::unavailable: return "UI Automation is not available on this computer. Use snapshot or OCR.";
    case uia::RootError::no_root: return "The UI tree could not be read.";
    case uia::RootError::no_foreground: return "No window is focused. Click a window, or call GET /ui?scope=all.";
    case uia::RootError::window_unreadable: return "The focused window could not be read. Try GET /ui?scope=all.";
  }
  return "The UI tree could not be read.";
}

// Decodes one scalar of UTF-8 at `i`; nlohmann's texts are valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return v;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Walk {
  const TreeParams& p;
  std::uint64_t window;
  std::string role_filter;
  std::string q_folded;
  std::vector<UiElement>& list;
};

bool walk(Walk& w, uia::Node& node, std::uint32_t level) {
  if (w.list.size() >= w.p.max || level > w.p.depth) return w.list.size() >= w.p.max;
  if (auto rec = element_record(node)) {
    bool listed = (w.role_filter.empty() || rec->role == w.role_filter) &&
                  (w.q_folded.empty() || vellact::fold(rec->name).find(w.q_folded) != std::string::npos) &&
                  (!rec->name.empty() || rec->role == "edit" || rec->role == "document") && rec->w > 1 &&
                  rec->h > 1;
    if (listed) {
      rec->id = "e" + std::to_string(w.list.size() + 1);
      rec->window = w.window;
      w.list.push_back(std::move(*rec));
    }
  }
  if (level == w.p.depth || w.list.size() >= w.p.max) return w.list.size() >= w.p.max;
  auto kids = node.children(WALK_CHILDREN);
  if (!kids) return false;
  for (auto& k : *kids) {
    if (w.list.size() >= w.p.max) return true;
    if (!k) continue;
    if (walk(w, *k, level + 1)) return true;
  }
  return false;
}

bool find_live(uia::Node& node, const UiElement& want, std::uint32_t level, std::unique_ptr<uia::Node>& slot,
               std::unique_ptr<uia::Node>* owner) {
  if (slot) return true;
  if (level == FIND_LEVELS) return false;
  auto rec = element_record(node);
  if (rec && rec->role == want.role && rec->name == want.name && rec->x == want.x && rec->y == want.y &&
      rec->w == want.w && rec->h == want.h) {
    if (owner) slot = std::move(*owner);
    return true;
  }
  auto kids = node.children(FIND_CHILDREN);
  if (!kids) return false;
  for (auto& k : *kids) {
    if (!k) continue;
    if (find_live(*k, want, level + 1, slot, &k)) return true;
  }
  return false;
}

std::int64_t age_ms(qm::Clock::Mono then) {
  auto d = vellact::clock().now() - then;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::optional<std::string_view> role_word(std::int32_t control_type) {
  for (const auto& r : ROLE_TABLE)
    if (r.type == control_type) return r.word;
  return std::nullopt;
}

std::optional<std::int32_t> role_control_type(std::string_view role) {
  for (const auto& r : ROLE_TABLE)
    if (r.word == role) return r.type;
  return std::nullopt;
}

qm::Result<TreeParams> read_params(std::string_view scope, std::string_view depth, std::string_view role,
                                   std::string_view q, std::string_view max) {
  TreeParams p;
  if (scope.empty() || scope == "fg") {
    p.scope = "fg";
    p.depth = 5;
  } else if (scope == "all") {
    p.scope = "all";
    p.depth = 3;
  } else {
    return qm::fail("scope is fg or all. fg is the focused window and is the cheap call.");
  }
  if (!depth.empty()) {
    auto d = vellact::read_unsigned(depth);
    if (!d || *d > UINT32_MAX) return qm::fail("depth is a number from 1 to 6.");
    if (*d < 1 || *d > 6) return qm::fail("depth is a number from 1 to 6. Start with depth=3.");
    p.depth = static_cast<std::uint32_t>(*d);
  }
  std::string r = qm::ascii_lower(qm::trim(role));
  if (!r.empty() && !role_control_type(r))
    return qm::fail(
        "role is button, edit, text, window, document, checkbox, radio, link, item, menu, image, combo, slider, or tab.");
  p.role = r;
  auto qt = qm::trim(q);
  if (vellact::char_count(qt) > 60) return qm::fail("q is a name filter of at most 60 characters. Example: q=Save.");
  p.q = std::string(qt);
  if (!max.empty()) {
    auto m = vellact::read_unsigned(max);
    if (!m) return qm::fail("max is a number from 1 to 120.");
    if (*m < 1 || *m > 120) return qm::fail("max is a number from 1 to 120. The walk stops at max.");
    p.max = static_cast<std::size_t>(*m);
  }
  return p;
}

std::string clean_name(std::string_view name) {
  std::string_view head = vellact::first_chars(name, 60);
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t start = i;
    char32_t c = next_scalar(head, i);
    bool blank = c == U'"' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_space(c);
    if (blank) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(head.substr(start, i - start));
  }
  return out;
}

std::string element_line(const UiElement& e) {
  return e.id + " " + e.role + " \"" + clean_name(e.name) + "\" " + std::to_string(e.x) + "," + std::to_string(e.y) +
         "," + std::to_string(e.w) + "," + std::to_string(e.h);
}

ScreenRect first_screen_rect() {
  auto all = screens::list();
  if (all.empty()) return {};
  const auto& s = all.front();
  return {s.x, s.y, std::max(s.width, 1), std::max(s.height, 1)};
}

std::optional<UiElement> element_record(uia::Node& node) {
  auto off = node.offscreen();
  if (!off || *off) return std::nullopt;
  auto type = node.control_type();
  if (!type) return std::nullopt;
  auto word = role_word(*type);
  if (!word) return std::nullopt;
  auto name = node.name();
  auto rect = node.rect();
  if (!rect) return std::nullopt;
  std::int64_t w = std::int64_t(rect->right) - rect->left, h = std::int64_t(rect->bottom) - rect->top;
  if (w <= 0 || h <= 0) return std::nullopt;
  auto screen = first_screen_rect();
  UiElement e;
  e.role = std::string(*word);
  e.name = clean_name(qm::utf16_to_utf8(name.value_or(u"")));
  e.x = static_cast<std::int32_t>(std::int64_t(rect->left) - screen.left);
  e.y = static_cast<std::int32_t>(std::int64_t(rect->top) - screen.top);
  e.w = static_cast<std::int32_t>(std::min<std::int64_t>(w, INT32_MAX));
  e.h = static_cast<std::int32_t>(std::min<std::int64_t>(h, INT32_MAX));
  return e;
}

qm::Result<std::vector<UiElement>> read_tree(const TreeParams& p) {
  std::uint64_t window = uia::foreground_window();
  auto root = uia::open_root(p.scope == "all");
  if (!root) return qm::fail(root_error_text(root.error()));
  std::vector<UiElement> list;
  Walk w{p, window, p.role, vellact::fold(p.q), list};
  walk(w, **root, 0);
  return list;
}

qm::Result<std::vector<std::string>> read_tree_job(const TreeParams& p) {
  auto list = read_tree(p);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> lines;
  for (const auto& e : *list) lines.push_back(element_line(e));
  auto& s = stored();
  std::lock_guard lk(s.mu);
  s.elements = std::move(*list);
  s.read_at = vellact::clock().now();
  return lines;
}

qm::Result<UiElement> lookup_element(std::string_view id) {
  auto& s = stored();
  std::lock_guard lk(s.mu);
  if (!s.elements || s.elements->empty()) return qm::fail("No tree is stored. Call GET /ui first. Ids last 30 seconds.");
  if (age_ms(s.read_at) >= ID_LIFE_MS)
    return qm::fail("That element id expired. Call GET /ui again. Ids last 30 seconds and change on the next tree.");
  for (const auto& e : *s.elements)
    if (e.id == id) return e;
  return qm::fail("Unknown element id. Call GET /ui again and use an id from that tree.");
}

qm::Result<std::unique_ptr<uia::Node>> resolve_live_element(const UiElement& e) {
  if (e.window != 0 && uia::foreground_window() != e.window)
    return qm::fail("That window changed. Call GET /ui again. Nothing was changed.");
  auto root = uia::open_root(false);
  if (!root) return qm::fail(root_error_text(root.error()));
  std::unique_ptr<uia::Node> slot;
  if (find_live(**root, e, 0, slot, &*root)) {
    if (!slot) slot = std::move(*root);  // the root itself matched
    return slot;
  }
  return qm::fail("That element is gone. Call GET /ui again. Ids last 30 seconds.");
}

std::optional<std::string> check_input_allowed() {
  input_lock::check_missed_person();
  if (!input_lock::watch_healthy()) return std::string("The user-input watch is not running. Nothing was changed.");
  std::uint64_t person = input_lock::person_input_ms();
  if (person != 0) {
    std::uint64_t now = input_lock::now_ms();
    std::uint64_t age = now > person ? now - person : 0;
    if (age < 400) return std::string("A person is using the computer. Nothing was changed.");
  }
  if (input_lock::context().mode != input_lock::Mode::Holder) return std::string("Take the input lock before invoke or set.");
  return std::nullopt;
}

std::optional<std::string> focus_element(std::string_view id) {
  if (auto r = check_input_allowed()) return r;
  auto e = lookup_element(id);
  if (!e) return e.error().text;
  auto live = resolve_live_element(*e);
  if (!live) return live.error().text;
  if (!(*live)->set_focus()) return std::string("That element could not take focus. Call GET /ui again.");
  return std::nullopt;
}

std::optional<std::string> set_element_text(std::string_view id, std::string_view text) {
  if (auto r = check_input_allowed()) return r;
  if (vellact::char_count(text) > 500) return std::string("text is longer than 500 characters. Send a shorter string.");
  auto e = lookup_element(id);
  if (!e) return e.error().text;
  auto live = resolve_live_element(*e);
  if (!live) return live.error().text;
  switch ((*live)->set_value(qm::utf8_to_utf16(text))) {
    case uia::PatternAnswer::done: return std::nullopt;
    case uia::PatternAnswer::no_pattern:
      return std::string("That element has no text value. POST /ui/click, or GET /ui?role=edit.");
    case uia::PatternAnswer::failed: return std::string("That text could not be set. The field may be read-only.");
  }
  return std::string("That text could not be set. The field may be read-only.");
}

input_lock::ElementSteps element_steps() {
  input_lock::ElementSteps s;
  s.check_input_allowed = [] { return check_input_allowed(); };
  s.lookup = [](std::string_view id) -> qm::Result<input_lock::StoredElement> {
    auto e = lookup_element(id);
    if (!e) return std::unexpected(e.error());
    input_lock::StoredElement out;
    out.id = e->id;
    out.rect = {e->x, e->y, e->w, e->h};
    out.data = std::make_shared<UiElement>(*e);
    return out;
  };
  s.resolve = [](const input_lock::StoredElement& st) -> qm::Result<input_lock::LiveElement> {
    auto e = std::static_pointer_cast<const UiElement>(st.data);
    if (!e) return qm::fail("That element is gone. Call GET /ui again. Ids last 30 seconds.");
    auto live = resolve_live_element(*e);
    if (!live) return std::unexpected(live.error());
    input_lock::LiveElement out;
    out.handle = std::shared_ptr<uia::Node>(std::move(*live));
    return out;
  };
  s.invoke = [](const input_lock::LiveElement& live) {
    auto* n = static_cast<uia::Node*>(live.handle.get());
    if (!n) return input_lock::InvokeAnswer::failed;
    switch (n->invoke()) {
      case uia::PatternAnswer::done: return input_lock::InvokeAnswer::done;
      case uia::PatternAnswer::no_pattern: return input_lock::InvokeAnswer::no_pattern;
      case uia::PatternAnswer::failed: return input_lock::InvokeAnswer::failed;
    }
    return input_lock::InvokeAnswer::failed;
  };
  s.set_text = [](std::string_view id, std::string_view text) { return set_element_text(id, text); };
  s.focus = [](std::string_view id) { return focus_element(id); };
  return s;
}

#ifdef QM_TEST_HOOKS
void test_forget_tree() {
  auto& s = stored();
  std::lock_guard lk(s.mu);
  s.elements.reset();
}
#endif

}  // namespace uitree

namespace vellact {

qm::Task<std::string> use_element(std::string id, std::string_view op, const nlohmann::json& call) {
  std::string verb(op);
  std::string eid(qm::trim(string_param(call, "id").value_or("")));
  bool form = !eid.empty() && eid.size() <= 8 && eid[0] == 'e' &&
              std::all_of(eid.begin() + 1, eid.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!form)
    co_return err_reply(id, "id is required, like {\"id\":\"e3\"}. Call GET /ui and copy an id. Ids last 30 seconds.");
  std::string text = string_param(call, "text").value_or("");
  if (verb == "set" && text.empty())
    co_return err_reply(id, "set needs text. Example: {\"id\":\"e4\",\"text\":\"hello\"}. At most 500 characters.");
  log_action("ui");
  auto job = [verb, eid, text] {
    return input_lock::ui_element_locked(uitree::element_steps(), verb, eid, text);
  };
  auto r = co_await input_job(std::move(job));
  if (!r) co_return err_reply(id, "That element could not be used. Call GET /ui again.");
  using Kind = input_lock::ElementJobResult::Kind;
  if (r->kind == Kind::Done) co_return ok_reply(id, nlohmann::json::object());
  if (r->kind == Kind::Refused) co_return err_reply(id, r->text);
  switch (r->code) {
    case input_lock::InputLockResult::PersonActive:
      co_return err_reply(id, "A person is using the computer. The lock was released.");
    case input_lock::InputLockResult::Expired:
      co_return err_reply(id, "The input lock lasted 2 seconds. Send the rest in another call.");
    case input_lock::InputLockResult::NoWatch:
      co_return err_reply(id, "The user-input watch is not running. Agent mouse and keyboard stay off.");
    default: co_return err_reply(id, "The pointer is in use. Try again.");
  }
}

}  // namespace vellact
