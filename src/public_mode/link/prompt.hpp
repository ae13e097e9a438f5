#pragma once
// The connection prompt: "Ask before a viewer connects". The one pending
// request (PendingPrompt), the recent Yes answers that let a browser's retry
// in without asking again (AllowedRetries), the prompt task, and what the
// link calls to start, re-point, withdraw and close a request.
//
// The question is a Yes/No box ("Quillmere connection request") that answers
// No by itself after 45 s.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mono_wait.hpp"
#include "base/clock.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/session_link/session_entry.hpp"

namespace public_mode {

inline constexpr std::chrono::seconds PROMPT_LIMIT{45};
inline constexpr std::chrono::seconds ALLOWANCE_LIFE{90};
inline constexpr std::chrono::seconds DETACHED_PROMPT_LIFE{15};
inline constexpr std::size_t MAX_ALLOWED_RETRIES = 8;
inline constexpr std::chrono::milliseconds PROMPT_POLL{100};
inline constexpr std::u16string_view PROMPT_TITLE = u"Quillmere connection request";

struct PendingPrompt {
  std::string retry_key;                     // may be empty
  std::optional<std::string> viewer;         // none once withdrawn
  std::uint64_t number = 0;
  std::optional<Sender<LinkEvent>> answer_to;  // none once withdrawn
  qm::asio::any_io_executor ex;              // where its delayed close runs
  qm::Clock* clock = &qm::real_clock();      // the link's clock
};

struct AllowedRetry {
  std::string retry_key;  // never empty
  qm::Clock::Mono allowed_at{};
  std::string viewer;     // empty when the viewer was withdrawn before the Yes
};

// The slot and the table, each under its own lock (used even after a holder
// failed). Lock order: the slot before the table.
struct PromptSlot {
  std::mutex mu;
  std::optional<PendingPrompt> pending;
};
struct AllowedRetries {
  std::mutex mu;
  std::vector<AllowedRetry> list;  // oldest first
};
PromptSlot& pending_prompt();
AllowedRetries& allowed_retries();

std::atomic<std::uint64_t>& prompt_number();      // PROMPT_NUMBER
std::atomic<std::uint64_t>& prompt_closed_upto();  // PROMPT_CLOSED_UPTO

// Engage fields.
std::string read_retry_key(const nlohmann::json* value);
std::string requester_name(const nlohmann::json* value);

// With the slot's lock held: 0 nothing pending, 1 the request answers this
// viewer (re-pointed when it is the same browser's retry), 2 another
// browser's request is pending.
int attach_prompt(PromptSlot& slot, const std::string& retry_key, const std::string& viewer,
                  const Sender<LinkEvent>& answer_to);

// With the slot's lock held: withdraws this viewer's request (or, without a
// viewer, the request of the link whose answer sender this is). Action 0
// nothing, 1 closed at once, 2 detached (closed 15 s later unless taken over).
struct Withdrawal {
  int action = 0;
  std::uint64_t number = 0;
  qm::asio::any_io_executor ex;
  qm::Clock* clock = &qm::real_clock();
};
Withdrawal withdraw_prompt(PromptSlot& slot, const std::optional<std::string>& viewer,
                           const Sender<LinkEvent>& answer_to);
// After the lock is released.
void settle_connection_prompt(const Withdrawal& w);
// Both, for a viewer of a link, or for the link itself when it ends.
void settle_prompt_for(const std::optional<std::string>& viewer, const Sender<LinkEvent>& answer_to);

qm::Task<void> close_prompt_later(std::uint64_t number, qm::Clock* clock);
void close_detached_prompt(std::uint64_t number);
void forget_allowed();

// With the table's lock held: uses up one allowance for this retry key whose
// viewer is neither connected nor waiting.
bool take_recent_allowance(AllowedRetries& table, const std::string& retry_key, qm::Clock::Mono now,
                           const std::map<std::string, SessionEntry>& sessions,
                           const std::set<std::string>& awaiting_port);

// Opens a new request for a viewer and starts its prompt task on `ex`.
void open_prompt(qm::asio::any_io_executor ex, qm::Clock* clock, const std::string& retry_key, const std::string& viewer,
                 const std::string& name, const Sender<LinkEvent>& answer_to);
qm::Task<void> prompt_task(std::string name, std::uint64_t number, qm::Clock* clock);
// Prompt tasks between their start and their end: a runtime may be taken
// down once none is left (its box job runs on the shared blocking pool).
std::size_t prompt_tasks_running();

// The Yes/No box, on the blocking pool: true only for a Yes to a request
// the program has not closed meanwhile. Its timer thread answers No 45 s
// after the box opened (by `clock`) or once the request is closed.
struct Answered {
  std::mutex mu;
  qm::MonoCondition cv;
  bool done = false;  // the box has returned
};
bool ask_viewer_job(const std::string& name, std::uint64_t number, const qm::Clock* clock);
void prompt_timeout_thread(std::uint64_t number, std::shared_ptr<Answered> answered, qm::Clock::Mono started,
                           const qm::Clock* clock,
                           std::uint64_t asker);
// Answers No for every connection box of this process that is open.
void close_prompt_windows();

}  // namespace public_mode
