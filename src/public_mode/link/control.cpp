#include "src/public_mode/link/control.hpp"

#include <thread>

#include "base/json_text.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/e2e_call.hpp"
#include "src/capture/screens.hpp"
#include "src/agent/vellact.hpp"

namespace public_mode {

namespace asio = qm::asio;
using json = nlohmann::json;
using qm::Task;

namespace {

constexpr std::int64_t BANNER_HOLD_MS = 20'000;

std::atomic<bool> g_watchdog_started{false};

std::int64_t wall_now_ms(const Neighbours& nb) {
  auto ms = nb.clock->wall_ms();
  return ms < 0 ? 0 : ms;
}

// What stops a call before it acts: its age, then the two switches. Empty
// when it may go on.
std::optional<std::string> refusal(qm::Clock::Mono received, std::string_view kind, std::string_view id,
                                   AppState& app, const Neighbours& env) {
  if (op_time_limit(kind, env.clock->now() - received)) return vell_busy_json(id);
  auto [website_api, sharing] = [&] {
    auto g = lock_saved(app);
    return std::pair{g->website_api, g->sharing};
  }();
  if (website_api && sharing) return std::nullopt;
  env.err_line("Quillmere: the website asked for control, and it is off.");
  return vell_error_json(id, sharing ? "off" : "sharing");
}

}  // namespace

std::atomic<std::uint64_t>& calls_in_flight() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::optional<FlightSlot> FlightSlot::take() {
  if (calls_in_flight().fetch_add(1) >= MAX_CALLS_IN_FLIGHT) {
    calls_in_flight().fetch_sub(1);
    return std::nullopt;
  }
  FlightSlot s;
  s.held_ = true;
  return s;
}

qm::FifoLock& control_lock() {
  static qm::FifoLock lock;
  return lock;
}

std::string call_id(const json& call) {
  if (!call.is_object()) return "";
  auto it = call.find("id");
  return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string call_kind(const json& call) {
  if (!call.is_object()) return "";
  auto it = call.find("type");
  return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool needs_e2e(std::string_view kind, bool allow_plain) {
  if (allow_plain) return false;
  return kind != "help" && kind != "status";
}

bool op_time_limit(std::string_view kind, std::chrono::nanoseconds age) {
  if (kind == "status") return false;
  std::chrono::seconds limit{8};
  if (kind == "ui" || kind == "ocr" || kind == "uiset" || kind == "uiclick" || kind == "uifocus") limit = std::chrono::seconds(15);
  else if (kind == "batch") limit = std::chrono::seconds(20);
  else if (kind == "wait") limit = std::chrono::seconds(34);
  return age > limit;
}

std::string vell_error_json(std::string_view id, std::string_view word) {
  json r = json::object();
  r["error"] = std::string(word);
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

std::string vell_busy_json(std::string_view id) {
  json r = json::object();
  r["err"] = "busy";
  r["error"] = "busy";
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

std::string vell_status_json(std::string_view id, std::uint8_t link_kind, std::int64_t wall_ms) {
  auto first = screens::first_screen_and_cursor();
  json r = json::object();
  r["at"] = static_cast<std::uint64_t>(wall_ms < 0 ? 0 : wall_ms);
  r["h"] = static_cast<std::uint64_t>(first.height);
  r["w"] = static_cast<std::uint64_t>(first.width);
  r["px"] = first.cursor_x;
  r["py"] = first.cursor_y;
  r["link"] = link_kind == 2 ? "relay" : link_kind == 1 ? "direct" : "none";
  r["image"] = nullptr;
  r["id"] = std::string(id);
  r["ok"] = true;
  r["type"] = "vell";
  return json_text::compact(r);
}

std::string vell_info_json(AppState& app, std::string_view id) {
  json r = json::object();
  {
    auto g = lock_saved(app);
    json accounts = json::array();
    if (!g->linked_emails.empty()) {
      for (auto& e : g->linked_emails) accounts.push_back(e);
    } else {
      for (auto& a : g->accounts)
        if (!a.email.empty()) accounts.push_back(a.email);
    }
    r["accounts"] = std::move(accounts);
    r["ask"] = g->ask_view;
    r["programs"] = g->agent;
    r["sharing"] = g->sharing;
  }
  r["id"] = std::string(id);
  r["ok"] = true;
  r["type"] = "vell";
  return json_text::compact(r);
}

Task<std::string> run_vell_action(const json& call) { co_return co_await vellact::run_action(call); }

Task<std::string> control_call(qm::Clock::Mono received, json call, std::shared_ptr<AppState> app, NeighboursPtr nb) {
  const std::string id = call_id(call);
  const std::string kind = call_kind(call);
  if (kind == "status") co_return vell_info_json(*app, id);

  {
    auto guard = co_await control_lock().lock();
    if (!guard) co_return vell_busy_json(id);
    if (auto r = refusal(received, kind, id, *app, *nb)) co_return *r;
    nb->banner->set_hide_deadline(wall_now_ms(*nb) + BANNER_HOLD_MS);
    nb->banner->show();
    if (!g_watchdog_started.exchange(true)) nb->banner->start_watchdog();
  }

  // "wait" waits without the lock, so other calls run meanwhile.
  if (kind == "wait") co_return co_await run_vell_action(call);

  auto guard = co_await control_lock().lock();
  if (!guard) co_return vell_busy_json(id);
  if (auto r = refusal(received, kind, id, *app, *nb)) co_return *r;
  co_return co_await run_vell_action(call);
}

Task<void> control_task(qm::Clock::Mono received, json call, std::shared_ptr<AppState> app, NeighboursPtr nb,
                        Sender<std::string> site_texts, FlightSlot slot) {
  auto reply = co_await control_call(received, std::move(call), std::move(app), std::move(nb));
  site_texts.send(std::move(reply));
  slot.release();
}

void spawn_control_call(asio::any_io_executor ex, qm::Clock::Mono received, json call, std::shared_ptr<AppState> app, NeighboursPtr nb,
                        Sender<std::string> site_texts, FlightSlot slot) {
  asio::co_spawn(ex, control_task(received, std::move(call), std::move(app), std::move(nb), std::move(site_texts), std::move(slot)),
                 asio::detached);
}

void spawn_e2e_call(asio::any_io_executor ex, qm::Clock::Mono received, json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                    Sender<std::string> site_texts, FlightSlot slot) {
  asio::co_spawn(ex, e2e_call(received, std::move(msg), std::move(app), std::move(nb), std::move(site_texts), std::move(slot)),
                 asio::detached);
}

void admit_control_call(asio::any_io_executor ex, json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                        const Sender<std::string>& site_texts) {
  auto received = nb->clock->now();
  const std::string kind = call_kind(msg);
  bool allow_plain = [&] {
    auto g = lock_saved(*app);
    return g->allow_plain;
  }();
  if (needs_e2e(kind, allow_plain)) {
    nb->err_line("Quillmere: refused a website call that was not end-to-end encrypted.");
    site_texts.send(vell_error_json(call_id(msg), "plain"));
    return;
  }
  auto slot = FlightSlot::take();
  if (!slot) {
    site_texts.send(vell_busy_json(call_id(msg)));
    return;
  }
  spawn_control_call(ex, received, std::move(msg), std::move(app), std::move(nb), site_texts, std::move(*slot));
}

void admit_e2e_call(asio::any_io_executor ex, json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                    const Sender<std::string>& site_texts) {
  auto received = nb->clock->now();
  auto slot = FlightSlot::take();
  if (!slot) {
    site_texts.send(vell_busy_json(call_id(msg)));
    return;
  }
  spawn_e2e_call(ex, received, std::move(msg), std::move(app), std::move(nb), site_texts, std::move(*slot));
}

#ifdef QM_TEST_HOOKS
void test_forget_banner_watchdog() { g_watchdog_started = false; }
#endif

}  // namespace public_mode
