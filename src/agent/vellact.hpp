#pragma once
// Agent actions for website control calls: the executor that every call but
// "status" reaches, the dispatcher of the ops it does not carry out itself,
// and the reply texts. Every op's work runs as jobs on the blocking pool;
// the executor's own input ops and the batch inject under the input lock
// with the holder "website".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "src/input/agent.hpp"

namespace vellact {

using AgentInputOutcome = input_lock::AgentInputOutcome;

// ---- what the actions need of their neighbours ----

struct AgentWindow {
  std::int64_t id = 0;  // the window handle
  std::string title;    // trimmed, at most 80 characters
  std::string program;  // image file name, at most 48 characters
  std::int32_t x = 0, y = 0, w = 0, h = 0;  // x, y relative to the first screen
  bool front = false;
};

struct WindowActionRequest {
  bool has_id = false;
  std::int64_t id = 0;
  std::string title;   // trimmed
  std::string action;  // "focus", "min", "max", "restore" or "move"
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct AgentCursor {
  double x = 0, y = 0;     // fractions of the screen
  std::uint8_t colour = 0;  // its low three bits pick the colour
};

// Handler slots, filled with working defaults (the input lock's routines,
// the viewer services' window helpers, the system clipboard); tests replace
// them, and the door puts in its agents' cursors.
struct Neighbours {
  // The agent input routines of the input lock.
  std::function<AgentInputOutcome(double, double)> move;
  std::function<AgentInputOutcome(std::optional<double>, std::optional<double>, std::uint8_t, std::uint8_t)> click;
  std::function<std::variant<std::uint64_t, AgentInputOutcome>(std::string_view, bool)> type;
  std::function<AgentInputOutcome(std::string_view)> key;
  std::function<AgentInputOutcome(double, double, double, double, std::uint8_t)> drag;
  std::function<AgentInputOutcome(double, double, double)> scroll;
  // The window list (at most 40) and one window action: nothing, or the
  // sentence that says why it did not happen.
  std::function<std::vector<AgentWindow>()> windows;
  std::function<std::optional<std::string>(const WindowActionRequest&)> window_action;
  // The clipboard's text; a reader gives at least 8001 characters of a longer
  // text, so the reply can say it was cut.
  std::function<std::string()> read_clipboard;
  std::function<bool(std::string_view)> write_clipboard;
  // The door agents' cursors in join order, each agent's by cursor id.
  std::function<std::vector<AgentCursor>()> agent_cursors;
  // The viewers' link kind: 1 direct, 2 relay, else none.
  std::function<std::uint8_t()> link_kind;
  qm::Clock* clock = nullptr;  // null: the machine's clocks
};
// The slots as they are now (a copy).
Neighbours neighbours();
// Replaces the slots; an empty function keeps the default for that slot.
void install(Neighbours n);
// Fills one slot group without touching the others.
void install_windows(std::function<std::vector<AgentWindow>()> list,
                     std::function<std::optional<std::string>(const WindowActionRequest&)> act);
void install_clipboard(std::function<std::string()> read, std::function<bool(std::string_view)> write);
void install_agent_cursors(std::function<std::vector<AgentCursor>()> source);
void install_link_kind(std::function<std::uint8_t()> source);
qm::Clock& clock();

// ---- the executor and the dispatcher ----

// One website control call; never fails: every outcome is a reply text.
qm::Task<std::string> run_action(const nlohmann::json& call);

// The ops the executor hands over: nothing when `op` is none of the twelve.
qm::Task<std::optional<std::string>> dispatch(std::string id, std::string op, const nlohmann::json& call);

// {"err":"That action is not available.","id":..,"ok":false,"type":"vell"}
std::string unavailable_reply(std::string_view id);

// The op's fields with "id", "ok": true and "type": "vell" put in, compact,
// keys in byte order.
std::string ok_reply(std::string_view id, nlohmann::json fields);
// {"err":..,"id":..,"ok":false,"type":"vell"}
std::string err_reply(std::string_view id, std::string_view text);
// {"id":..,"ok":false,"type":"vell"}
std::string bare_refusal(std::string_view id);
// The status form of "place" and "click".
std::string status_reply(std::string_view id);

// "Quillmere: " and the op on standard error, for the fourteen op names that
// are logged; nothing for any other.
void log_action(std::string_view op);

// The refusal sentence of an input outcome (empty for Done).
std::string_view outcome_sentence(AgentInputOutcome o);

// Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view s);
// The first `n` scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// An unsigned decimal: an optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view s);
// A signed decimal: an optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> read_signed(std::string_view s);
// ASCII letters lowered, other bytes as they are.
std::string fold(std::string_view s);

// The parameter `key` of a call when it is a JSON string.
std::optional<std::string> string_param(const nlohmann::json& call, std::string_view key);

// ---- the batch ----

qm::Task<std::string> run_batch(std::string id, const nlohmann::json& call);
std::string action_error(std::string_view sentence, std::size_t index);

// ---- windows, the clipboard, waits ----

qm::Task<std::string> windows_op(std::string id);
qm::Task<std::string> win_op(std::string id, const nlohmann::json& call);
qm::Task<std::string> clip_op(std::string id, const nlohmann::json& call);
qm::Task<std::string> wait_op(std::string id, const nlohmann::json& call);
// One look at the screen: is the window, element or text there.
bool presence_check(std::string_view kind, std::string_view value);
// "x", "y", "w" or "h" of a "move": an integer, or the refusal.
std::variant<std::int64_t, std::string> move_param(const nlohmann::json& call, std::string_view key);

#ifdef QM_TEST_HOOKS
// Test builds only: run_action goes to this function instead (empty puts the
// built-in one back).
void test_set_dispatch(std::function<qm::Task<std::string>(const nlohmann::json&)> f);
// Log lines go here as well while set.
void test_log_sink(std::function<void(std::string_view)> sink);
#endif

}  // namespace vellact
