#include "src/input/agent.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "platform/input.hpp"
#include "src/input/lock_internal.hpp"
#include "src/capture/screens.hpp"

namespace input_lock {
namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;
using input::InputMsg;

constexpr std::string_view WEBSITE = "website";

// ---- one run at a time per holder ----

struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int, std::less<>> users;  // holder -> runs waiting or running
  std::map<std::string, bool, std::less<>> busy;
};
Turns& g_turns = *new Turns;  // never destroyed: pool threads may outlive statics

class Turn;
// The turns this thread has, newest first, chained through the Turn objects
// on its stack. Only a plain pointer is kept per thread: the Windows build
// runs the destructors of thread-local objects on storage it has already
// freed.
thread_local const Turn* t_turns = nullptr;

class Turn {
 public:
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  explicit Turn(std::string_view holder) : holder_(holder) {
    for (const Turn* t = t_turns; t; t = t->outer_)
      if (t->holder_ == holder) {
        nested_ = true;
        ok_ = true;
        return;
      }
    std::unique_lock lk(g_turns.mu);
    ++g_turns.users[holder_];
    ok_ = g_turns.cv.wait_for(lk, 1s, [&] { return !g_turns.busy[holder_]; });
    if (ok_) {
      g_turns.busy[holder_] = true;
      outer_ = t_turns;
      t_turns = this;
    } else {
      leave(lk);
    }
  }
  ~Turn() {
    if (nested_ || !ok_) return;
    // Turns end in the reverse order they began (they live on the stack).
    t_turns = outer_;
    std::unique_lock lk(g_turns.mu);
    g_turns.busy[holder_] = false;
    leave(lk);
    g_turns.cv.notify_all();
  }
  explicit operator bool() const { return ok_; }

 private:
  void leave(std::unique_lock<std::mutex>&) {
    if (--g_turns.users[holder_] == 0) {
      g_turns.users.erase(holder_);
      g_turns.busy.erase(holder_);
    }
  }
  std::string holder_;
  const Turn* outer_ = nullptr;
  bool nested_ = false;
  bool ok_ = false;
};

bool fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

input::Key key_msg(std::string code, bool down) { return input::Key{down, std::move(code)}; }

// A main key piece as its key code.
std::optional<std::string> main_key_code(std::string_view piece) {
  if (piece.size() == 1) {
    char c = piece[0];
    if (c >= 'a' && c <= 'z') return std::string("Key") + char(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
  }
  static const std::map<std::string, std::string, std::less<>> names = {
      {"up", "ArrowUp"},     {"down", "ArrowDown"},     {"left", "ArrowLeft"}, {"right", "ArrowRight"},
      {"esc", "Escape"},     {"escape", "Escape"},      {"tab", "Tab"},        {"enter", "Enter"},
      {"return", "Enter"},   {"space", "Space"},        {"backspace", "Backspace"}, {"delete", "Delete"},
      {"home", "Home"},      {"end", "End"},            {"pageup", "PageUp"},  {"pagedown", "PageDown"},
  };
  std::string lower = qm::ascii_lower(piece);
  if (auto it = names.find(lower); it != names.end()) return it->second;
  std::string code(piece);
  if (!input::key_code_to_vk(code)) return std::nullopt;
  return code;
}

std::uint32_t press_flag(std::uint8_t b) {
  return b == 1 ? pin::MOUSE_MIDDLEDOWN : b == 2 ? pin::MOUSE_RIGHTDOWN : pin::MOUSE_LEFTDOWN;
}
std::uint32_t release_flag(std::uint8_t b) {
  return b == 1 ? pin::MOUSE_MIDDLEUP : b == 2 ? pin::MOUSE_RIGHTUP : pin::MOUSE_LEFTUP;
}

// A button event where the pointer is: no move, no absolute flag.
enum class Sent { yes, gate, refused };
Sent button_event(std::uint32_t flags, const HeldKey& on_refuse) {
  if (!may_inject()) return Sent::gate;
  stamp_injection(pin::tick_count());
  pin::Record r;
  r.mouse = true;
  r.flags = flags;
  if (pin::send({&r, 1}, INJECTED_MARKER) < 1) {
    note_refused_input(on_refuse);
    return Sent::refused;
  }
  return Sent::yes;
}

}  // namespace

AgentInputOutcome shift(InputLockResult r) {
  switch (r) {
    case InputLockResult::Busy: return AgentInputOutcome::Busy;
    case InputLockResult::PersonActive: return AgentInputOutcome::PersonActive;
    case InputLockResult::Expired: return AgentInputOutcome::Expired;
    case InputLockResult::NoWatch: return AgentInputOutcome::NoWatch;
    case InputLockResult::QueueFull: return AgentInputOutcome::Busy;
    case InputLockResult::Granted: return AgentInputOutcome::Done;
  }
  return AgentInputOutcome::Busy;
}

InputLockResult run_locked(std::string_view holder, const std::function<void()>& work) {
  if (auto r = watch_ready(); r != InputLockResult::Granted) return r;
  Turn turn(holder);
  if (!turn) return InputLockResult::Busy;
  const bool held_before = holds(holder);
  if (!held_before) {
    if (auto r = acquire(holder); r != InputLockResult::Granted) return r;
  }
  InjectionContext& c = context();
  c.holder = std::string(holder);
  c.lost = c.cut_off = c.expired = c.watch_stopped = false;
  {
    ModeScope mode(Mode::Holder);
    work();
  }
  const bool lost = c.lost, cut_off = c.cut_off, expired = c.expired, watch_stopped = c.watch_stopped;
  if (!held_before) release(holder);
  if (watch_stopped) return InputLockResult::NoWatch;
  if (lost) return InputLockResult::PersonActive;
  if (cut_off) return InputLockResult::Busy;
  if (expired) return InputLockResult::Expired;
  return InputLockResult::Granted;
}

input::Rect first_screen_rect() {
  auto list = screens::list();
  if (list.empty()) return {0, 0, 1920, 1080};
  const auto& s = list.front();
  return {s.x, s.y, std::max(s.width, 1), std::max(s.height, 1)};
}

input::InputInjector new_agent_injector() {
  auto list = screens::list();
  input::Rect r{0, 0, 1920, 1080};
  if (!list.empty()) r = {list.front().x, list.front().y, list.front().width, list.front().height};
  return input::InputInjector(std::make_shared<input::PictureArea>(r));
}

void pointer_target(input::PictureArea& area) {
  auto list = screens::list();
  if (list.empty()) return;
  area.set({list.front().x, list.front().y, list.front().width, list.front().height});
}

std::vector<std::string> split_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (count == 48 || i == text.size()) {
      if (i > start) pieces.emplace_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    if (i < text.size()) ++count;
  }
  return pieces;
}

AgentInputOutcome agent_key(std::string_view combination) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t plus = combination.find('+', pos);
    std::string_view p = qm::trim(combination.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
    if (!p.empty()) pieces.push_back(p);
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  if (pieces.empty() || pieces.size() > 4) return AgentInputOutcome::Refused;
  std::vector<std::string> mods;
  std::optional<std::string_view> main;
  for (std::string_view p : pieces) {
    std::string l = qm::ascii_lower(p);
    if (l == "ctrl" || l == "control") mods.push_back("ControlLeft");
    else if (l == "shift") mods.push_back("ShiftLeft");
    else if (l == "alt") mods.push_back("AltLeft");
    else if (l == "win" || l == "meta") mods.push_back("MetaLeft");
    else if (main) return AgentInputOutcome::Refused;
    else main = p;
  }
  if (!main) return AgentInputOutcome::Refused;
  auto code = main_key_code(*main);
  if (!code) return AgentInputOutcome::Refused;
  return shift(run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    for (const auto& m : mods) input::inject(inj, key_msg(m, true));
    input::inject(inj, key_msg(*code, true));
    input::inject(inj, key_msg(*code, false));
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) input::inject(inj, key_msg(*it, false));
  }));
}

std::variant<std::uint64_t, AgentInputOutcome> agent_type_text(std::string_view text, bool enter) {
  if (text.empty() && !enter) return AgentInputOutcome::Refused;
  std::uint64_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  auto pieces = split_text(text);
  auto r = run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    for (auto& p : pieces) input::inject(inj, input::Text{0, p});
    if (enter) {
      input::inject(inj, key_msg("Enter", true));
      input::inject(inj, key_msg("Enter", false));
    }
  });
  if (r == InputLockResult::Granted) return count;
  return shift(r);
}

AgentInputOutcome agent_click(std::optional<double> x, std::optional<double> y, std::uint8_t button,
                              std::uint8_t count) {
  if (button > 2 || count < 1 || count > 2) return AgentInputOutcome::Refused;
  if (x.has_value() != y.has_value()) return AgentInputOutcome::Refused;
  if (x && (!fraction(*x) || !fraction(*y))) return AgentInputOutcome::Refused;
  return shift(run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    for (std::uint8_t i = 1; i <= count; ++i) {
      if (x) {
        input::inject(inj, input::Down{*x, *y, button});
        input::inject(inj, input::Up{*x, *y, button});
      } else {
        Sent press = button_event(press_flag(button), HeldKey::none());
        Sent rel = button_event(release_flag(button), HeldKey::mouse(release_flag(button)));
        if (press == Sent::yes && rel == Sent::gate) {
          // The press went in; its release must too, or the button stays down.
          ModeScope m(Mode::Release);
          button_event(release_flag(button), HeldKey::mouse(release_flag(button)));
        }
      }
      if (i < count) std::this_thread::sleep_for(70ms);
    }
  }));
}

AgentInputOutcome agent_move(double x, double y) {
  if (!fraction(x) || !fraction(y)) return AgentInputOutcome::Refused;
  return shift(run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    input::inject(inj, input::Move{x, y});
  }));
}

AgentInputOutcome agent_scroll(double x, double y, double dy) {
  if (!fraction(x) || !fraction(y) || !std::isfinite(dy) || dy < -4 || dy > 4 || dy == 0)
    return AgentInputOutcome::Refused;
  return shift(run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    input::inject(inj, input::Wheel{x, y, dy, 0});
  }));
}

AgentInputOutcome agent_drag(double x, double y, double x2, double y2, std::uint8_t button) {
  if (button > 2 || !fraction(x) || !fraction(y) || !fraction(x2) || !fraction(y2)) return AgentInputOutcome::Refused;
  return shift(run_locked(WEBSITE, [&] {
    auto inj = new_agent_injector();
    input::inject(inj, input::Down{x, y, button});
    std::this_thread::sleep_for(30ms);
    input::inject(inj, input::Move{x2, y2});
    std::this_thread::sleep_for(30ms);
    input::inject(inj, input::Up{x2, y2, button});
  }));
}

// ---- the door ----

DoorInjector::DoorInjector() : inj_(std::make_shared<input::PictureArea>()) {}

DoorInjector::~DoorInjector() = default;  // the injector lets go of what it holds

std::shared_ptr<DoorInjector> DoorInjector::create() {
  std::shared_ptr<DoorInjector> d(new DoorInjector());
  std::weak_ptr<DoorInjector> w = d;
  d->sweep_ = std::make_shared<const std::function<void()>>([w] {
    if (auto door = w.lock()) door->let_go_if_lock_ended(true);
  });
  add_pass_work(d->sweep_);
  return d;
}

void DoorInjector::let_go_if_lock_ended(bool only_try) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (only_try) {
    if (!lk.try_lock()) return;
  } else {
    lk.lock();
  }
  if (inj_.held_keys.empty() && inj_.held_buttons.empty()) return;
  if (!held_for_.empty() && holds(held_for_)) return;
  input::release_held_keys(inj_);
}

InputLockResult DoorInjector::run(std::string_view agent, bool refresh_area,
                                  const std::function<void(input::InputInjector&)>& work) {
  auto r = run_locked(agent, [&] {
    std::lock_guard lk(mu_);
    // Presses of an agent whose lock has ended go before another agent acts.
    if (held_for_ != agent && (!inj_.held_keys.empty() || !inj_.held_buttons.empty())) input::release_held_keys(inj_);
    held_for_ = std::string(agent);
    if (refresh_area) pointer_target(*inj_.area);
    work(inj_);
  });
  let_go_if_lock_ended(false);
  return r;
}

#ifdef QM_TEST_HOOKS
std::pair<std::set<std::uint16_t>, std::set<std::uint8_t>> DoorInjector::test_held() {
  std::lock_guard lk(mu_);
  std::set<std::uint16_t> vks;
  for (const auto& k : inj_.held_keys) vks.insert(k.vk);
  return {vks, inj_.held_buttons};
}
#endif

InputLockResult take_for_agent(std::string_view agent) { return acquire(agent); }

InputLockResult key_locked(std::string_view agent, DoorInjector& door, std::string_view code, bool down) {
  return door.run(agent, false, [&](input::InputInjector& inj) { input::inject(inj, key_msg(std::string(code), down)); });
}

InputLockResult type_locked(std::string_view agent, DoorInjector& door, std::string_view text) {
  auto pieces = split_text(text);
  return door.run(agent, false, [&](input::InputInjector& inj) {
    for (auto& p : pieces) input::inject(inj, input::Text{0, p});
  });
}

InputLockResult move_locked(std::string_view agent, DoorInjector& door, double x, double y) {
  return door.run(agent, true, [&](input::InputInjector& inj) { input::inject(inj, input::Move{x, y}); });
}

InputLockResult click_locked(std::string_view agent, DoorInjector& door, double x, double y, std::uint8_t button) {
  return door.run(agent, true, [&](input::InputInjector& inj) {
    input::inject(inj, input::Down{x, y, button});
    input::inject(inj, input::Up{x, y, button});
  });
}

// ---- element jobs ----

namespace {

ElementJobResult finish(InputLockResult code, const ElementJobResult& work_result) {
  if (code != InputLockResult::Granted) return ElementJobResult::lock(code);
  return work_result;
}

ElementJobResult invoke_only(const ElementSteps& steps, std::string_view id) {
  if (auto r = steps.check_input_allowed()) return ElementJobResult::refused(*r);
  auto el = steps.lookup(id);
  if (!el) return ElementJobResult::refused(el.error().text);
  auto live = steps.resolve(*el);
  if (!live) return ElementJobResult::refused(live.error().text);
  switch (steps.invoke(*live)) {
    case InvokeAnswer::done: return ElementJobResult::done();
    case InvokeAnswer::no_pattern:
      return ElementJobResult::refused("That element cannot be invoked without the pointer. Nothing was clicked.");
    case InvokeAnswer::failed: return ElementJobResult::refused("That element did not invoke. Nothing was clicked.");
  }
  return ElementJobResult::refused("That element did not invoke. Nothing was clicked.");
}

ElementJobResult click_element(const ElementSteps& steps, std::string_view id) {
  if (auto r = steps.check_input_allowed()) return ElementJobResult::refused(*r);
  auto el = steps.lookup(id);
  if (!el) return ElementJobResult::refused(el.error().text);
  // Only an element found alive in the window in front is clicked at all: a
  // changed window would take the click somewhere else.
  auto live = steps.resolve(*el);
  if (!live) return ElementJobResult::refused(live.error().text);
  if (steps.invoke(*live) == InvokeAnswer::done) return ElementJobResult::done();
  ElementRect r = live->rect.value_or(el->rect);
  input::Rect screen = first_screen_rect();
  double w = screen.width < 2 ? 1 : screen.width;
  double h = screen.height < 2 ? 1 : screen.height;
  double fx = (double(r.left) + r.width / 2) / w;
  double fy = (double(r.top) + r.height / 2) / h;
  if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1))
    return ElementJobResult::refused("That element is off the first screen. Call GET /ui?scope=fg.");
  if (agent_click(fx, fy, 0, 1) != AgentInputOutcome::Done)
    return ElementJobResult::refused("That element could not be clicked. Call GET /ui again.");
  return ElementJobResult::done();
}

}  // namespace

ElementJobResult ui_element_locked(const ElementSteps& steps, std::string_view verb, std::string_view id,
                                   std::string_view text) {
  ElementJobResult res;
  auto code = run_locked(WEBSITE, [&] {
    if (verb == "set") {
      auto r = steps.set_text(id, text);
      res = r ? ElementJobResult::refused(*r) : ElementJobResult::done();
    } else if (verb == "focus") {
      auto r = steps.focus(id);
      res = r ? ElementJobResult::refused(*r) : ElementJobResult::done();
    } else {
      res = click_element(steps, id);
    }
  });
  return finish(code, res);
}

ElementJobResult ui_set_locked(const ElementSteps& steps, std::string_view agent, std::string_view id,
                               std::string_view text) {
  ElementJobResult res;
  auto code = run_locked(agent, [&] {
    auto r = steps.set_text(id, text);
    res = r ? ElementJobResult::refused(*r) : ElementJobResult::done();
  });
  return finish(code, res);
}

ElementJobResult ui_invoke_locked(const ElementSteps& steps, std::string_view agent, std::string_view id) {
  ElementJobResult res;
  auto code = run_locked(agent, [&] { res = invoke_only(steps, id); });
  return finish(code, res);
}

}  // namespace input_lock
