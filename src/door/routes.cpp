// The door's route handlers: agents, input, the input lock, UI elements,
// cursors and the reads.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "src/door/body.hpp"
#include "src/door/door.hpp"
#include "src/door/server.hpp"
#include "src/encode/video.hpp"
#include "src/input/input.hpp"
#include "src/services/winctl/winctl.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/uitree.hpp"

namespace door {

Reply lock_error_reply(input_lock::InputLockResult r) {
  using R = input_lock::InputLockResult;
  switch (r) {
    case R::PersonActive: return json_reply(409, "A person is using the computer. The lock was released.");
    case R::Expired: return json_reply(409, "The input lock lasted 2 seconds. Send the rest in another call.");
    case R::NoWatch: return json_reply(503, "The user-input watch is not running. Agent mouse and keyboard stay off.");
    case R::QueueFull: return json_reply(409, "Too many agents are waiting for the input lock.");
    default: return json_reply(409, "The input lock is held. Wait for the turn.");
  }
}

std::string door_wording(std::string text) {
  // The element ids come from the tree that website control reads; the door
  // has no tree read and no element click of its own.
  static const std::pair<std::string_view, std::string_view> swaps[] = {
      {"Call GET /ui first.", "Have website control read the tree first."},
      {"Call GET /ui again and use an id from that tree.", "Have website control read the tree again and use an id from it."},
      {"Call GET /ui again.", "Have website control read the tree again."},
      {"POST /ui/click, or GET /ui?role=edit.", "POST /click on it, or use an edit field of the tree."},
  };
  for (const auto& [from, to] : swaps)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

namespace {

using R = input_lock::InputLockResult;

std::mutex g_readers_mu;
Readers g_readers;

Readers readers() {
  std::lock_guard lk(g_readers_mu);
  return g_readers;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Runs a blocking job; none when it ended abnormally.
template <class F>
qm::Task<std::optional<std::invoke_result_t<F>>> job(F f) {
  using T = std::invoke_result_t<F>;
  auto guarded = [f = std::move(f)]() mutable -> std::optional<T> {
    try {
      return f();
    } catch (...) {
      return std::nullopt;
    }
  };
  auto out = co_await qm::run_blocking(std::move(guarded));
  co_return out;
}

// Reads the body or gives the refusal as a ready reply.
std::expected<std::vector<FieldValue>, Reply> body(const Request& req, std::span<const FieldSpec> fields) {
  auto ct = req.find(http::field::content_type);
  std::string_view type = ct == req.end() ? std::string_view() : std::string_view(ct->value().data(), ct->value().size());
  auto v = read_body(type, req.body(), fields);
  if (!v) return std::unexpected(plain_reply(v.error().status, std::move(v.error().text)));
  return std::move(*v);
}

Reply input_failure_reply(const std::optional<R>& outcome, std::string_view failed_text) {
  if (!outcome) return json_reply(503, failed_text);
  if (*outcome == R::Granted) return ok_reply();
  return lock_error_reply(*outcome);
}

bool fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

// ---- agents ----

qm::Task<Reply> join_route(std::shared_ptr<DoorState>, const Request& req) {
  static constexpr FieldSpec f[] = {{"label", FieldKind::text, false}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  auto joined = join((*b)[0].text);
  if (auto* r = std::get_if<Refusal>(&joined)) co_return json_reply(*r);
  const auto& j = std::get<Joined>(joined);
  std::string out = "{\"agent\":";
  json_text::append_quoted(out, j.agent);
  out += ",\"c\":" + std::to_string(j.colour) + ",\"label\":";
  json_text::append_quoted(out, j.label);
  out += ",\"ok\":true,\"secret\":";
  json_text::append_quoted(out, j.secret);
  out += "}";
  co_return json_body_reply(200, std::move(out));
}

constexpr FieldSpec AGENT_ID_BODY[] = {{"agent", FieldKind::text, true}, {"secret", FieldKind::text, false}};

qm::Task<Reply> leave_route(std::shared_ptr<DoorState>, const Request& req) {
  auto b = body(req, AGENT_ID_BODY);
  if (!b) co_return std::move(b.error());
  auto left = leave((*b)[0].text, (*b)[1].text);
  if (auto* r = std::get_if<Refusal>(&left)) co_return json_reply(*r);
  co_return ok_reply();
}

// ---- input ----

constexpr FieldSpec CLICK_BODY[] = {{"x", FieldKind::number, true},
                                    {"y", FieldKind::number, true},
                                    {"button", FieldKind::byte, false},
                                    {"agent", FieldKind::text, false},
                                    {"secret", FieldKind::text, false}};

qm::Task<Reply> pointer_route(std::shared_ptr<DoorState> st, const Request& req, bool click) {
  auto b = body(req, CLICK_BODY);
  if (!b) co_return std::move(b.error());
  const double x = (*b)[0].number, y = (*b)[1].number;
  const std::uint8_t button = (*b)[2].byte;
  if (!fraction(x) || !fraction(y)) co_return json_reply(400, "x and y are from 0 to 1.");
  if (click && button >= 3) co_return json_reply(400, "button is 0, 1, or 2.");
  auto checked = check_agent((*b)[3].text, (*b)[4].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked);
  auto injector = st->injector;
  auto work = [agent, injector, x, y, button, click] {
    return click ? input_lock::click_locked(agent, *injector, x, y, button)
                 : input_lock::move_locked(agent, *injector, x, y);
  };
  auto outcome = co_await job(std::move(work));
  co_return input_failure_reply(outcome, "The pointer is not available.");
}

qm::Task<Reply> click_route(std::shared_ptr<DoorState> st, const Request& req) {
  co_return co_await pointer_route(std::move(st), req, true);
}
qm::Task<Reply> move_route(std::shared_ptr<DoorState> st, const Request& req) {
  co_return co_await pointer_route(std::move(st), req, false);
}

qm::Task<Reply> type_route(std::shared_ptr<DoorState> st, const Request& req) {
  static constexpr FieldSpec f[] = {
      {"text", FieldKind::text, true}, {"agent", FieldKind::text, false}, {"secret", FieldKind::text, false}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  std::string text = (*b)[0].text;
  const auto n = scalar_count(text);
  if (n < 1 || n > 4000) co_return json_reply(400, "text is empty or too long.");
  auto checked = check_agent((*b)[1].text, (*b)[2].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked);
  auto injector = st->injector;
  auto work = [agent, injector, text] { return input_lock::type_locked(agent, *injector, text); };
  auto outcome = co_await job(std::move(work));
  co_return input_failure_reply(outcome, "The keyboard is not available.");
}

qm::Task<Reply> key_route(std::shared_ptr<DoorState> st, const Request& req) {
  static constexpr FieldSpec f[] = {{"code", FieldKind::text, true},
                                    {"down", FieldKind::boolean, true},
                                    {"agent", FieldKind::text, false},
                                    {"secret", FieldKind::text, false}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  std::string code = (*b)[0].text;
  const bool down = (*b)[1].boolean;
  if (code.size() > 32 || !input::key_code_to_vk(code)) co_return json_reply(400, "That key is not recognized.");
  auto checked = check_agent((*b)[2].text, (*b)[3].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked);
  auto injector = st->injector;
  auto work = [agent, injector, code, down] { return input_lock::key_locked(agent, *injector, code, down); };
  auto outcome = co_await job(std::move(work));
  co_return input_failure_reply(outcome, "The keyboard is not available.");
}

// ---- the input lock ----

qm::Task<Reply> take_lock_route(std::shared_ptr<DoorState>, const Request& req) {
  auto b = body(req, AGENT_ID_BODY);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[0].text, (*b)[1].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked);
  auto work = [agent] { return input_lock::take_for_agent(agent); };
  auto outcome = co_await job(std::move(work));
  co_return input_failure_reply(outcome, "The input lock is not available.");
}

qm::Task<Reply> release_lock_route(std::shared_ptr<DoorState>, const Request& req) {
  auto b = body(req, AGENT_ID_BODY);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[0].text, (*b)[1].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  if (!input_lock::release(std::get<std::string>(checked)))
    co_return json_reply(409, "That agent does not hold the input lock.");
  co_return ok_reply();
}

qm::Task<Reply> lock_status_route(std::shared_ptr<DoorState>, const Request&) {
  if (rate_limit({{"get:input-lock", 8}})) co_return json_reply(429, SLOW_DOWN);
  auto s = input_lock::status();
  std::string out = "{\"holder\":";
  if (s.holder) json_text::append_quoted(out, *s.holder);
  else out += "null";
  out += ",\"ok\":true,\"queued\":" + std::to_string(s.queued) + "}";
  co_return json_body_reply(200, std::move(out));
}

// ---- UI elements ----

// The agent actions' steps over their stored tree, unless a test gave others.
input_lock::ElementSteps element_steps() {
  auto steps = readers().element_steps;
  if (!steps.lookup) steps = uitree::element_steps();
  return steps;
}

Reply element_reply(const std::optional<input_lock::ElementJobResult>& r, std::string_view failed_text) {
  using K = input_lock::ElementJobResult::Kind;
  if (!r) return json_reply(503, failed_text);
  if (r->kind == K::Done) return ok_reply();
  if (r->kind == K::Lock) return lock_error_reply(r->code);
  return json_reply(409, door_wording(r->text));
}

qm::Task<Reply> ui_set_route(std::shared_ptr<DoorState>, const Request& req) {
  static constexpr FieldSpec f[] = {{"id", FieldKind::text, true},
                                    {"text", FieldKind::text, true},
                                    {"agent", FieldKind::text, true},
                                    {"secret", FieldKind::text, false}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[2].text, (*b)[3].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked), id = (*b)[0].text, text = (*b)[1].text;
  auto steps = element_steps();
  auto work = [steps, agent, id, text] { return input_lock::ui_set_locked(steps, agent, id, text); };
  auto r = co_await job(std::move(work));
  co_return element_reply(r, "That text could not be set.");
}

qm::Task<Reply> ui_invoke_route(std::shared_ptr<DoorState>, const Request& req) {
  static constexpr FieldSpec f[] = {
      {"id", FieldKind::text, true}, {"agent", FieldKind::text, true}, {"secret", FieldKind::text, false}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[1].text, (*b)[2].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  std::string agent = std::get<std::string>(checked), id = (*b)[0].text;
  auto steps = element_steps();
  auto work = [steps, agent, id] { return input_lock::ui_invoke_locked(steps, agent, id); };
  auto r = co_await job(std::move(work));
  co_return element_reply(r, "That element could not be invoked.");
}

// ---- cursors ----

bool cursor_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Unicode white space at both ends.
std::string trim_unicode(std::string_view s) {
  auto starts_space = [](std::string_view t, std::size_t& n) {
    static const std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                              "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    if (!t.empty() && ((t[0] >= 0x09 && t[0] <= 0x0D) || t[0] == ' ')) return n = 1, true;
    for (auto sp : spaces)
      if (t.starts_with(sp)) return n = sp.size(), true;
    return false;
  };
  auto ends_space = [](std::string_view t, std::size_t& n) {
    static const std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                              "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    if (!t.empty() && ((t.back() >= 0x09 && t.back() <= 0x0D) || t.back() == ' ')) return n = 1, true;
    for (auto sp : spaces)
      if (t.ends_with(sp)) return n = sp.size(), true;
    return false;
  };
  std::size_t n = 0;
  while (starts_space(s, n)) s.remove_prefix(n);
  while (ends_space(s, n)) s.remove_suffix(n);
  return std::string(s);
}

qm::Task<Reply> set_cursor_route(std::shared_ptr<DoorState>, const Request& req) {
  static constexpr FieldSpec f[] = {{"agent", FieldKind::text, true}, {"secret", FieldKind::text, false},
                                    {"id", FieldKind::text, true},    {"label", FieldKind::text, false},
                                    {"x", FieldKind::number, true},   {"y", FieldKind::number, true}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[0].text, (*b)[1].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  const std::string agent = std::get<std::string>(checked);
  const std::string id = trim_unicode((*b)[2].text);
  if (!cursor_id_ok(id)) co_return json_reply(400, "id is 1 to 32 letters, digits, dash, or underscore.");
  const double x = (*b)[4].number, y = (*b)[5].number;
  if (!fraction(x) || !fraction(y)) co_return json_reply(400, "x and y are from 0 to 1.");
  auto reg = drop_idle_agents();
  auto it = reg->agents.find(agent);
  if (it == reg->agents.end()) co_return json_reply(400, NOT_CONNECTED);
  auto& cursors = it->second.cursors;
  if (cursors.size() >= MAX_CURSORS && !cursors.contains(id))
    co_return json_reply(400, "An agent can draw " + std::to_string(MAX_CURSORS) + " cursors. Remove one first.");
  cursors[id] = AgentCursor{id, clean_label((*b)[3].text), x, y};
  ++reg->generation;
  co_return ok_reply();
}

qm::Task<Reply> remove_cursor_route(std::shared_ptr<DoorState>, const Request& req) {
  static constexpr FieldSpec f[] = {
      {"agent", FieldKind::text, true}, {"secret", FieldKind::text, false}, {"id", FieldKind::text, true}};
  auto b = body(req, f);
  if (!b) co_return std::move(b.error());
  auto checked = check_agent((*b)[0].text, (*b)[1].text);
  if (auto* r = std::get_if<Refusal>(&checked)) co_return json_reply(*r);
  auto reg = drop_idle_agents();
  auto it = reg->agents.find(std::get<std::string>(checked));
  if (it == reg->agents.end()) co_return json_reply(400, NOT_CONNECTED);
  if (it->second.cursors.erase((*b)[2].text) == 0) co_return json_reply(400, "That cursor is not on this agent.");
  ++reg->generation;
  co_return ok_reply();
}

// ---- reads ----

qm::Task<Reply> health_route(std::shared_ptr<DoorState>, const Request&) { co_return ok_reply(); }

std::vector<WindowEntry> program_windows() {
  std::vector<WindowEntry> out;
  for (auto& w : winctl::list_windows()) out.push_back({static_cast<std::int64_t>(w.window), std::move(w.title)});
  return out;
}

qm::Task<Reply> windows_route(std::shared_ptr<DoorState>, const Request&) {
  auto list = readers().list_windows;
  auto work = [list] { return list ? list() : program_windows(); };
  auto got = co_await job(std::move(work));
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& w : got.value_or(std::vector<WindowEntry>{})) arr.push_back({{"id", w.id}, {"title", w.title}});
  co_return json_body_reply(200, json_text::compact({{"ok", true}, {"windows", arr}}));
}

qm::Task<Reply> monitors_route(std::shared_ptr<DoorState>, const Request&) {
  auto list = readers().list_screens;
  auto work = [list] { return list ? list() : screens::list(); };
  auto got = co_await job(std::move(work));
  nlohmann::json arr = nlohmann::json::array();
  std::size_t i = 0;
  for (const auto& s : got.value_or(std::vector<screens::Screen>{}))
    arr.push_back({{"height", s.height}, {"index", i++}, {"label", s.label}, {"left", s.x}, {"top", s.y}, {"width", s.width}});
  co_return json_body_reply(200, json_text::compact({{"monitors", arr}, {"ok", true}}));
}

qm::Result<platform::capture::Pixels> grab_first_screen() {
  auto g = snapopt::grab_screen();
  if (!g) return std::unexpected(g.error());
  return platform::capture::Pixels{g->width, g->height, std::move(g->bgra)};
}

qm::Result<std::vector<std::uint8_t>> grab_screenshot(const Readers& r) {
  auto grabbed = r.grab_first_screen ? r.grab_first_screen() : grab_first_screen();
  if (!grabbed) return qm::fail(grabbed.error().text);
  platform::capture::Pixels pic = std::move(*grabbed);
  if (pic.width == 0 || pic.height == 0 || pic.bgra.size() < std::size_t(pic.width) * pic.height * 4)
    return qm::fail("the screen did not answer");
  const auto first = r.first_screen_and_cursor ? r.first_screen_and_cursor() : screens::first_screen_and_cursor();
  if (first.width > 0 && first.height > 0) {
    const std::int64_t px = std::int64_t(pic.width) * first.cursor_x / std::int64_t(first.width);
    const std::int64_t py = std::int64_t(pic.height) * first.cursor_y / std::int64_t(first.height);
    paint_pointer(pic, px, py);
  }
  snapopt::draw_agent_cursors(pic.bgra, pic.width, pic.height);
  const auto [w, h] = screenshot_size(pic.width, pic.height);
  platform::capture::Pixels out;
  out.width = w;
  out.height = h;
  video::scale_bgra(pic.bgra, pic.width, pic.height, w, h, out.bgra);
  if (r.encode_jpeg) return r.encode_jpeg(out, 80);
  return snapopt::encode_jpeg(out.bgra, out.width, out.height, 80);
}

qm::Task<Reply> screenshot_route(std::shared_ptr<DoorState>, const Request&) {
  auto r = readers();
  auto work = [r] { return grab_screenshot(r); };
  auto got = co_await job(std::move(work));
  if (!got) co_return json_reply(503, "The screen is not available.");
  if (!*got) {
    qm::err_line("Quillmere screenshot: " + got->error().text);
    co_return json_reply(503, "The screen is not available.");
  }
  auto& jpeg = **got;
  if (jpeg.size() < 4 || jpeg.size() > MAX_BODY) co_return json_reply(503, "The screen is not available.");
  Reply res(http::status::ok, 11);
  res.set(http::field::content_type, "image/jpeg");
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.body().assign(jpeg.begin(), jpeg.end());
  co_return res;
}

}  // namespace

void set_readers(Readers r) {
  std::lock_guard lk(g_readers_mu);
  g_readers = std::move(r);
}

std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t w0, std::uint32_t h0) {
  std::uint64_t W = w0 < 3 ? 2 : w0, H = h0 < 3 ? 2 : h0;
  if (w0 > 1280) {
    H = H * 1280 / W;
    if (H < 3) H = 2;
    W = 1280;
  }
  if (H > 4320) {
    W = W * 4320 / H;
    if (W < 3) W = 2;
    H = 4320;
  }
  return {static_cast<std::uint32_t>(W & ~1ull), static_cast<std::uint32_t>(H & ~1ull)};
}

void paint_pointer(platform::capture::Pixels& p, std::int64_t px, std::int64_t py) {
  snapopt::draw_arrow(p.bgra, p.width, p.height, px, py, {255, 255, 255});
}

std::vector<Route> door_routes() {
  using V = http::verb;
  return {
      {V::get, "/health", health_route},
      {V::get, "/windows", windows_route},
      {V::get, "/monitors", monitors_route},
      {V::get, "/screenshot", screenshot_route},
      {V::post, "/click", click_route},
      {V::post, "/move", move_route},
      {V::post, "/type", type_route},
      {V::post, "/key", key_route},
      {V::post, "/agents", join_route},
      {V::post, "/agents/leave", leave_route},
      {V::post, "/cursors", set_cursor_route},
      {V::post, "/cursors/remove", remove_cursor_route},
      {V::post, "/ui/invoke", ui_invoke_route},
      {V::post, "/ui/set", ui_set_route},
      {V::get, "/input-lock", lock_status_route},
      {V::post, "/input-lock", take_lock_route},
      {V::post, "/input-lock/release", release_lock_route},
  };
}

}  // namespace door
