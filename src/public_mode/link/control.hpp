#pragma once
// Website control calls: what the website relays from bots that control this
// computer, plain or end-to-end encrypted. Admission on the link (the
// end-to-end rule and the limit of calls in flight), one task per admitted
// call, the one control lock with a time limit per kind, the settings check,
// the banner, the action executor, and the replies the link makes itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/fifo_lock.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/session_link/session_entry.hpp"

namespace public_mode {

struct AppState;

inline constexpr std::uint64_t MAX_CALLS_IN_FLIGHT = 8;
// Control calls and end-to-end calls admitted and not yet answered.
std::atomic<std::uint64_t>& calls_in_flight();

// One place among the calls in flight; given back when it is dropped,
// however the call ends.
class FlightSlot {
 public:
  FlightSlot() = default;
  FlightSlot(FlightSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  FlightSlot& operator=(FlightSlot&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  FlightSlot(const FlightSlot&) = delete;
  FlightSlot& operator=(const FlightSlot&) = delete;
  ~FlightSlot() { release(); }
  void release() {
    if (std::exchange(held_, false)) calls_in_flight().fetch_sub(1);
  }
  // A place, or nothing when MAX_CALLS_IN_FLIGHT are taken.
  static std::optional<FlightSlot> take();

 private:
  bool held_ = false;
};

// The one lock that control calls act under.
qm::FifoLock& control_lock();

// The call's "id" when it is a text, else "".
std::string call_id(const nlohmann::json& call);
// The call's "type" when it is a text, else "".
std::string call_kind(const nlohmann::json& call);

bool needs_e2e(std::string_view kind, bool allow_plain);
// True when `age` is strictly longer than the kind's limit ("status" has
// none; a text that is no kind gets 8 s).
bool op_time_limit(std::string_view kind, std::chrono::nanoseconds age);

std::string vell_error_json(std::string_view id, std::string_view word);
std::string vell_busy_json(std::string_view id);
// The reply to a pointer or keyboard action that was carried out; `link_kind`
// is the viewers' link kind (1 direct, 2 relay, else none).
std::string vell_status_json(std::string_view id, std::uint8_t link_kind, std::int64_t wall_ms);
// The answer to "status".
std::string vell_info_json(AppState& app, std::string_view id);

// The action executor.
qm::Task<std::string> run_vell_action(const nlohmann::json& call);

// Runs one call and gives its reply; never fails.
qm::Task<std::string> control_call(qm::Clock::Mono received, nlohmann::json call, std::shared_ptr<AppState> app, NeighboursPtr nb);
qm::Task<void> control_task(qm::Clock::Mono received, nlohmann::json call, std::shared_ptr<AppState> app, NeighboursPtr nb,
                            Sender<std::string> site_texts, FlightSlot slot);

void spawn_control_call(qm::asio::any_io_executor ex, qm::Clock::Mono received, nlohmann::json call,
                        std::shared_ptr<AppState> app, NeighboursPtr nb, Sender<std::string> site_texts, FlightSlot slot);
void spawn_e2e_call(qm::asio::any_io_executor ex, qm::Clock::Mono received, nlohmann::json msg,
                    std::shared_ptr<AppState> app, NeighboursPtr nb, Sender<std::string> site_texts, FlightSlot slot);

// Admission of a link message of a control kind, or of kind "e2e": either a
// reply is queued at once (refused plain, busy) or a task is spawned on `ex`.
// The message moves into the task: a copy of a parsed value costs a stack
// frame per level of nesting.
void admit_control_call(qm::asio::any_io_executor ex, nlohmann::json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                        const Sender<std::string>& site_texts);
void admit_e2e_call(qm::asio::any_io_executor ex, nlohmann::json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                    const Sender<std::string>& site_texts);

#ifdef QM_TEST_HOOKS
// The banner watchdog starts once per process; tests start from "not yet".
void test_forget_banner_watchdog();
#endif


}  // namespace public_mode
