// Turning input messages into system input events, and the viewer's input
// thread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "src/input/input.hpp"
#include "src/input/input_lock.hpp"

namespace input {
namespace {

namespace pin = platform::input;
using input_lock::HeldKey;

enum class Outcome { sent, gate_refused, refused, skipped };

// One event: the gate, the injection stamp, the marker. A refusal by the
// system is reported with `on_refuse`.
Outcome send_records(std::span<const pin::Record> recs, const HeldKey& on_refuse) {
  if (!input_lock::may_inject()) return Outcome::gate_refused;
  input_lock::stamp_injection(pin::tick_count());
  if (pin::send(recs, input_lock::INJECTED_MARKER) < recs.size()) {
    input_lock::note_refused_input(on_refuse);
    return Outcome::refused;
  }
  return Outcome::sent;
}

Outcome send_one(const pin::Record& r, const HeldKey& on_refuse) { return send_records({&r, 1}, on_refuse); }

std::atomic<std::uint64_t> g_admin_count{0};
std::atomic<std::uint64_t> g_admin_last{0};

void admin_line() {
  std::uint64_t now = input_lock::now_ms() + 1;
  std::uint64_t last = g_admin_last;
  if (last != 0 && now - last < 3000) return;
  if (!g_admin_last.compare_exchange_strong(last, now)) return;
  g_admin_count.fetch_add(1);
  qm::err_line("Quillmere input: the window in front runs as administrator; Windows blocks input from Quillmere there.");
}

std::uint32_t down_flag(std::uint8_t b) {
  return b == 1 ? pin::MOUSE_MIDDLEDOWN : b == 2 ? pin::MOUSE_RIGHTDOWN : pin::MOUSE_LEFTDOWN;
}
std::uint32_t up_flag(std::uint8_t b) {
  return b == 1 ? pin::MOUSE_MIDDLEUP : b == 2 ? pin::MOUSE_RIGHTUP : pin::MOUSE_LEFTUP;
}
constexpr std::uint32_t RELEASE_FLAGS = pin::MOUSE_LEFTUP | pin::MOUSE_RIGHTUP | pin::MOUSE_MIDDLEUP;

std::int32_t round_sat(double v) {
  double r = std::round(v);  // halves away from zero
  if (!(r >= double(std::numeric_limits<std::int32_t>::min()))) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

Outcome move_pointer_outcome(InputInjector& inj, double x, double y, std::uint32_t button_flag) {
  Rect area = inj.area ? inj.area->get() : Rect{};
  pin::Rect vs = pin::virtual_screen();
  auto [nx, ny] = map_pointer(area, {vs.x, vs.y, vs.w, vs.h}, x, y);
  if (button_flag == 0 && inj.last_pos && *inj.last_pos == std::pair{nx, ny}) return Outcome::skipped;
  inj.last_pos = {nx, ny};
  pin::Record r;
  r.mouse = true;
  r.dx = nx;
  r.dy = ny;
  r.flags = pin::MOUSE_MOVE | pin::MOUSE_VIRTUALDESK | pin::MOUSE_ABSOLUTE | button_flag;
  HeldKey on_refuse = (button_flag & RELEASE_FLAGS) ? HeldKey::mouse(button_flag & RELEASE_FLAGS) : HeldKey::none();
  return send_one(r, on_refuse);
}

void wheel(InputInjector& inj, const Wheel& w) {
  move_pointer_outcome(inj, w.x, w.y, 0);
  inj.wheel_h += std::clamp(w.dx, -4.0, 4.0) * 120;
  inj.wheel_v += std::clamp(w.dy, -4.0, 4.0) * 120;
  for (int i = 0; i < 2; ++i) {
    double& rem = i == 0 ? inj.wheel_v : inj.wheel_h;
    double n = std::trunc(rem);
    if (n <= -24 || n >= 24) {
      rem -= n;
      pin::Record r;
      r.mouse = true;
      r.data = static_cast<std::uint32_t>(static_cast<std::int32_t>(n));
      r.flags = i == 0 ? pin::MOUSE_WHEEL : pin::MOUSE_HWHEEL;
      send_one(r, HeldKey::none());
    }
  }
}

void key(InputInjector& inj, const Key& k) {
  auto vk = key_code_to_vk(k.code);
  if (!vk) return;
  pin::Record r;
  r.vk = vk->vk;
  r.flags = (vk->extended ? pin::KEY_EXTENDED : 0) | (k.down ? 0 : pin::KEY_UP);
  Outcome o = send_one(r, k.down ? HeldKey::none() : HeldKey::key(vk->vk, vk->extended));
  if (k.down) {
    inj.held_keys.insert(*vk);
    if (k.via) inj.key_via[*vk] = k.via;
    else inj.key_via.erase(*vk);
  } else if (!(o == Outcome::gate_refused && inj.held_keys.contains(*vk))) {
    // A release the gate kept back stays recorded, so the injector's end
    // still lets go of a key it pressed.
    inj.held_keys.erase(*vk);
    inj.key_via.erase(*vk);
  }
}

void text(const Text& t) {
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(t.del, 64); ++i) tap_key(8);
  std::u16string units = qm::utf8_to_utf16(t.s);
  int count = 0;
  for (std::size_t i = 0; i < units.size() && count < 48; ++count) {
    char16_t u = units[i];
    std::size_t len = (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) ? 2 : 1;
    std::uint32_t cp = len == 2 ? 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00) : u;
    std::u16string_view ch(units.data() + i, len);
    i += len;
    if (cp == 0x09) {
      tap_key(9);
    } else if (cp == 0x0A || cp == 0x0D) {
      tap_key(13);
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      continue;
    } else {
      if (!input_lock::may_inject()) continue;
      input_lock::stamp_injection(pin::tick_count());
      for (char16_t unit : ch) {
        pin::Record recs[2];
        recs[0].scan = recs[1].scan = unit;
        recs[0].flags = pin::KEY_UNICODE;
        recs[1].flags = pin::KEY_UNICODE | pin::KEY_UP;
        if (pin::send(recs, input_lock::INJECTED_MARKER) < 2) input_lock::note_refused_input(HeldKey::none());
      }
    }
  }
}

}  // namespace

std::pair<std::int32_t, std::int32_t> map_pointer(const Rect& area, const Screen& vs, double x, double y) {
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  auto px = std::int64_t(area.left) + round_sat(x * (std::max(area.width, 1) - 1)) - vs.x;
  auto py = std::int64_t(area.top) + round_sat(y * (std::max(area.height, 1) - 1)) - vs.y;
  px = std::clamp<std::int64_t>(px, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  py = std::clamp<std::int64_t>(py, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  std::int64_t nx = px * 65535 / std::max<std::int64_t>(std::int64_t(vs.w) - 1, 1);
  std::int64_t ny = py * 65535 / std::max<std::int64_t>(std::int64_t(vs.h) - 1, 1);
  return {std::int32_t(std::clamp<std::int64_t>(nx, 0, 65535)), std::int32_t(std::clamp<std::int64_t>(ny, 0, 65535))};
}

InputInjector::InputInjector(std::shared_ptr<PictureArea> a) : area(std::move(a)) {
  if (!area) area = std::make_shared<PictureArea>();
}

InputInjector::InputInjector(InputInjector&& o) noexcept
    : area(std::move(o.area)),
      held_keys(std::exchange(o.held_keys, {})),
      held_buttons(std::exchange(o.held_buttons, {})),
      key_via(std::exchange(o.key_via, {})),
      button_via(std::exchange(o.button_via, {})),
      wheel_h(o.wheel_h),
      wheel_v(o.wheel_v),
      last_pos(o.last_pos) {}

InputInjector::~InputInjector() {
  if (!held_keys.empty() || !held_buttons.empty()) release_held_keys(*this);
}

void move_pointer(InputInjector& inj, double x, double y, std::uint32_t button_flag) {
  move_pointer_outcome(inj, x, y, button_flag);
}

void tap_key(std::uint16_t vk) {
  pin::Record r;
  r.vk = vk;
  send_one(r, HeldKey::none());
  r.flags = pin::KEY_UP;
  send_one(r, HeldKey::key(vk, false));
}

void release_held_keys(InputInjector& inj, Via via) {
  input_lock::ModeScope mode(input_lock::Mode::Release);
  // What another channel pressed stays down: that viewer may still let go
  // of it (the end of a drag, the key of a chord).
  auto pressed_via = [via](const auto& owners, const auto& what) {
    if (via == 0) return true;
    auto o = owners.find(what);
    return o != owners.end() && o->second == via;
  };
  std::vector<VirtualKey> keys;
  for (const VirtualKey& k : inj.held_keys)
    if (pressed_via(inj.key_via, k)) keys.push_back(k);
  for (const VirtualKey& k : keys) {
    inj.held_keys.erase(k);
    inj.key_via.erase(k);
    pin::Record r;
    r.vk = k.vk;
    r.flags = pin::KEY_UP | (k.extended ? pin::KEY_EXTENDED : 0);
    send_one(r, HeldKey::key(k.vk, k.extended));
  }
  std::vector<std::uint8_t> buttons;
  for (std::uint8_t b : inj.held_buttons)
    if (pressed_via(inj.button_via, b)) buttons.push_back(b);
  for (std::uint8_t b : buttons) {
    inj.held_buttons.erase(b);
    inj.button_via.erase(b);
    pin::Record r;
    r.mouse = true;
    r.flags = up_flag(b);
    send_one(r, HeldKey::mouse(r.flags));
  }
  inj.last_pos.reset();
}

void inject(InputInjector& inj, const InputMsg& msg) {
  bool press = std::holds_alternative<Down>(msg) || std::holds_alternative<Text>(msg) ||
               (std::holds_alternative<Key>(msg) && std::get<Key>(msg).down);
  if (press && input_lock::foreground_is_elevated()) admin_line();
  input_lock::context().refused = false;
  if (auto* m = std::get_if<Move>(&msg)) {
    move_pointer_outcome(inj, m->x, m->y, 0);
  } else if (auto* d = std::get_if<Down>(&msg)) {
    move_pointer_outcome(inj, d->x, d->y, down_flag(d->b));
    inj.held_buttons.insert(d->b);
    if (d->via) inj.button_via[d->b] = d->via;
    else inj.button_via.erase(d->b);
  } else if (auto* u = std::get_if<Up>(&msg)) {
    Outcome o = move_pointer_outcome(inj, u->x, u->y, up_flag(u->b));
    if (!(o == Outcome::gate_refused && inj.held_buttons.contains(u->b))) {
      inj.held_buttons.erase(u->b);
      inj.button_via.erase(u->b);
    }
  } else if (auto* w = std::get_if<Wheel>(&msg)) {
    wheel(inj, *w);
  } else if (auto* k = std::get_if<Key>(&msg)) {
    key(inj, *k);
  } else if (auto* t = std::get_if<Text>(&msg)) {
    text(*t);
  } else if (auto* r = std::get_if<ReleaseHeld>(&msg)) {
    release_held_keys(inj, r->via);
  }
  if (input_lock::context().refused) {
    if (input_lock::foreground_is_elevated()) admin_line();
    release_held_keys(inj);
  }
}

void handle_text(InputInjector& inj, std::string_view t) {
  auto m = read_input_msg(t);
  if (m) inject(inj, *m);
}

std::uint64_t admin_block_count() { return g_admin_count; }

// ---- the pipe ----

InputPipe::Offer InputPipe::offer(InputMsg msg) {
  std::lock_guard lk(mu_);
  if (closed_ || stop_) return Offer::closed;
  if (q_.size() >= CAPACITY) return Offer::full;
  q_.push_back(std::move(msg));
  cv_.notify_one();
  return Offer::sent;
}

InputPipe::Offer InputPipe::send_waiting(InputMsg msg, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!room_.wait_for(lk, limit, [&] { return closed_ || stop_ || q_.size() < CAPACITY; })) return Offer::full;
  if (closed_ || stop_) return Offer::closed;
  q_.push_back(std::move(msg));
  cv_.notify_one();
  return Offer::sent;
}

void InputPipe::set_pending_move(Move m) {
  std::lock_guard lk(slot_mu_);
  slot_ = m;
}

std::optional<Move> InputPipe::take_pending_move() {
  std::lock_guard lk(slot_mu_);
  return std::exchange(slot_, std::nullopt);
}

void InputPipe::release_held(Via via) {
  std::lock_guard lk(mu_);
  if (closed_ || stop_) return;
  if (!q_.empty()) {
    auto* last = std::get_if<ReleaseHeld>(&q_.back());
    if (last && (last->via == 0 || last->via == via)) return;
  }
  q_.push_back(ReleaseHeld{via});
  cv_.notify_one();
}

void InputPipe::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  room_.notify_all();
}

void InputPipe::stop() {
  stop_ = true;
  std::lock_guard lk(mu_);
  room_.notify_all();
}

bool InputPipe::stopped() const { return stop_; }

InputPipe::Wait InputPipe::wait_batch(std::vector<InputMsg>& out) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return !q_.empty() || closed_; });
  if (!q_.empty()) {
    while (!q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    room_.notify_all();
    return Wait::text;
  }
  return closed_ ? Wait::closed : Wait::deadline;
}

qm::Task<void> forward(InputPipe& pipe, InputMsg msg) {
  bool is_move = std::holds_alternative<Move>(msg);
  if (is_move) pipe.set_pending_move(std::get<Move>(msg));
  if (pipe.offer(msg) != InputPipe::Offer::full || is_move) co_return;
  // The thread drains in milliseconds; look again shortly, for a bounded time.
  namespace asio = qm::asio;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2500; ++i) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = pipe.offer(msg);
    if (r != InputPipe::Offer::full) co_return;
  }
  qm::err_line("Quillmere input: the input thread did not keep up; one input text was dropped.");
}

void inject_pending_move(InputPipe& pipe, InputInjector& inj) {
  auto m = pipe.take_pending_move();
  if (!m) return;
  input_lock::note_person_input();
  input_lock::ModeScope mode(input_lock::Mode::Viewer);
  inject(inj, *m);
}

void input_thread_main(InputPipe& pipe, InputInjector& inj) {
  std::vector<InputMsg> batch;
  while (!pipe.stopped()) {
    batch.clear();
    auto w = pipe.wait_batch(batch);
    if (w == InputPipe::Wait::closed) break;
    if (w == InputPipe::Wait::deadline) {
      inject_pending_move(pipe, inj);
      continue;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Of a run of moves only the last is handled.
      if (std::holds_alternative<Move>(batch[i]) && i + 1 < batch.size() && std::holds_alternative<Move>(batch[i + 1]))
        continue;
      if (auto* r = std::get_if<ReleaseHeld>(&batch[i])) {
        release_held_keys(inj, r->via);
        continue;
      }
      input_lock::note_person_input();
      input_lock::ModeScope mode(input_lock::Mode::Viewer);
      inject(inj, batch[i]);
    }
    inject_pending_move(pipe, inj);
  }
  release_held_keys(inj);
}

qm::Result<std::thread> start_input_thread(std::shared_ptr<InputPipe> pipe, InputInjector injector) {
  try {
    return std::thread([pipe = std::move(pipe), inj = std::move(injector)]() mutable {
      platform::desktop::name_this_thread(u"vell-input");
      input_thread_main(*pipe, inj);
    });
  } catch (const std::exception& e) {
    return qm::fail(std::string("the input thread did not start: ") + e.what());
  }
}

}  // namespace input

namespace typing {

bool is_typing_event(const input::InputMsg& m) {
  if (auto* k = std::get_if<input::Key>(&m)) return k->down;
  return std::holds_alternative<input::Text>(m) || std::holds_alternative<input::Down>(m) ||
         std::holds_alternative<input::Wheel>(m);
}

std::string foreground_title() { return qm::utf16_to_utf8(platform::input::foreground_title(80)); }

}  // namespace typing
