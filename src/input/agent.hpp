#pragma once
// Agent input: the locked run every agent input goes through, the website's
// primitives (key combinations, typing, clicks, moves, scrolls, drags), the
// door's shared injector and the locked jobs of the website and the door.
// Every call here blocks (lock queue up to 1 s, watch up to 0.5 s, pauses of
// 70 and 30 ms): run them on the blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "src/input/input.hpp"
#include "src/input/input_lock.hpp"

namespace input_lock {

// The numbers are part of the interface.
enum class AgentInputOutcome : std::uint8_t { Refused = 0, Busy = 1, PersonActive = 2, Expired = 3, NoWatch = 4, Done = 5 };
// A lock code as a website outcome (QueueFull folds into Busy).
AgentInputOutcome shift(InputLockResult r);

// Takes the lock for `holder` unless it already holds it, runs `work` with
// the thread's gate set for that holder, gives the lock back when it took
// it, and answers the lock step's code or the code of the gate's flags.
// Runs for one holder take turns: a run that cannot start within 1 s answers
// Busy. A run nested in another of the same holder on the same thread (an
// element click) shares its turn.
InputLockResult run_locked(std::string_view holder, const std::function<void()>& work);

AgentInputOutcome agent_key(std::string_view combination);
// The character count, or an outcome.
std::variant<std::uint64_t, AgentInputOutcome> agent_type_text(std::string_view text, bool enter);
AgentInputOutcome agent_click(std::optional<double> x, std::optional<double> y, std::uint8_t button, std::uint8_t count);
AgentInputOutcome agent_move(double x, double y);
AgentInputOutcome agent_scroll(double x, double y, double dy);
AgentInputOutcome agent_drag(double x, double y, double x2, double y2, std::uint8_t button);

// A fresh injector on the first screen (1920 x 1080 at 0, 0 when none).
input::InputInjector new_agent_injector();
// Refreshes a long-lived area from the first screen (unchanged when none).
void pointer_target(input::PictureArea& area);
// The first screen with its width and height at least 1.
input::Rect first_screen_rect();

// Text in pieces of at most 48 characters (Unicode scalar values).
std::vector<std::string> split_text(std::string_view text);

// ---- the door ----

// The one injector all door agents share. What it holds for an agent is let
// go as soon as that agent's lock ends (given back, revoked, run out, or the
// watch failed); the watch loop looks every pass.
class DoorInjector {
 public:
  static std::shared_ptr<DoorInjector> create();
  ~DoorInjector();
  DoorInjector(const DoorInjector&) = delete;
  DoorInjector& operator=(const DoorInjector&) = delete;
  std::shared_ptr<input::PictureArea> area() const { return inj_.area; }

  // One door input job: the locked run for `agent`, the injector's lock
  // around the work, the area refreshed first when asked.
  InputLockResult run(std::string_view agent, bool refresh_area,
                      const std::function<void(input::InputInjector&)>& work);

#ifdef QM_TEST_HOOKS
  std::pair<std::set<std::uint16_t>, std::set<std::uint8_t>> test_held();
  void test_sweep() { let_go_if_lock_ended(false); }
#endif

 private:
  DoorInjector();
  void let_go_if_lock_ended(bool only_try);
  std::mutex mu_;
  input::InputInjector inj_;
  std::string held_for_;
  std::shared_ptr<const std::function<void()>> sweep_;
};

InputLockResult take_for_agent(std::string_view agent);
InputLockResult key_locked(std::string_view agent, DoorInjector& door, std::string_view code, bool down);
InputLockResult type_locked(std::string_view agent, DoorInjector& door, std::string_view text);
InputLockResult move_locked(std::string_view agent, DoorInjector& door, double x, double y);
InputLockResult click_locked(std::string_view agent, DoorInjector& door, double x, double y, std::uint8_t button);

// ---- element jobs ----

struct ElementRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};
// What the agent actions' tree stores of an element.
struct StoredElement {
  std::string id;
  ElementRect rect;  // relative to the first screen's top-left corner
  std::shared_ptr<const void> data;
};
struct LiveElement {
  std::shared_ptr<void> handle;
  std::optional<ElementRect> rect;  // its rectangle now, when known
};
enum class InvokeAnswer { done, no_pattern, failed };
// The steps of the agent actions' tree that the element jobs use; each
// refusal is a text.
struct ElementSteps {
  std::function<std::optional<std::string>()> check_input_allowed;
  std::function<qm::Result<StoredElement>(std::string_view id)> lookup;
  std::function<qm::Result<LiveElement>(const StoredElement&)> resolve;
  std::function<InvokeAnswer(const LiveElement&)> invoke;
  std::function<std::optional<std::string>(std::string_view id, std::string_view text)> set_text;
  std::function<std::optional<std::string>(std::string_view id)> focus;
};

struct ElementJobResult {
  enum class Kind { Done, Refused, Lock } kind = Kind::Done;
  std::string text;
  InputLockResult code = InputLockResult::Granted;
  static ElementJobResult done() { return {}; }
  static ElementJobResult refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static ElementJobResult lock(InputLockResult c) { return {Kind::Lock, {}, c}; }
};

// The website's element actions: "set", "focus", anything else clicks.
ElementJobResult ui_element_locked(const ElementSteps& steps, std::string_view verb, std::string_view id,
                                   std::string_view text);
ElementJobResult ui_set_locked(const ElementSteps& steps, std::string_view agent, std::string_view id,
                               std::string_view text);
ElementJobResult ui_invoke_locked(const ElementSteps& steps, std::string_view agent, std::string_view id);

}  // namespace input_lock
