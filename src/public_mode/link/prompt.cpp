#include "src/public_mode/link/prompt.hpp"

#include <algorithm>
#include <thread>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/notices.hpp"


namespace public_mode {

namespace asio = qm::asio;
using json = nlohmann::json;
using qm::Task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void raise_closed_upto() {
  auto& closed = prompt_closed_upto();
  std::uint64_t target = prompt_number().load();
  std::uint64_t cur = closed.load();
  while (cur < target && !closed.compare_exchange_weak(cur, target)) {
  }
}

bool expired(const AllowedRetry& a, qm::Clock::Mono now) {
  // An instant ahead of now counts as age 0.
  if (a.allowed_at >= now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - a.allowed_at) >= ALLOWANCE_LIFE;
}

std::string question(const std::string& name) {
  std::string subject = name.empty() ? std::string("Someone") : "The Quillmere account " + name;
  return subject + " wants to view and control this computer. Allow it?\n\nIf you do not answer in 45 seconds, "
                   "Quillmere refuses.";
}

}  // namespace

PromptSlot& pending_prompt() {
  static PromptSlot s;
  return s;
}

AllowedRetries& allowed_retries() {
  static AllowedRetries t;
  return t;
}

std::atomic<std::uint64_t>& prompt_number() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::atomic<std::uint64_t>& prompt_closed_upto() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::string read_retry_key(const json* v) {
  if (!v || !v->is_string()) return "";
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() != 32) return "";
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return s;
}

std::string requester_name(const json* v) {
  if (!v || !v->is_string()) return "";
  std::string out;
  for (unsigned char c : v->get_ref<const std::string&>()) {
    if (c < 33 || c > 126) continue;
    if (out.size() == 120) break;
    out += static_cast<char>(c);
  }
  if (out.find('@') == std::string::npos) return "";
  return out;
}

int attach_prompt(PromptSlot& slot, const std::string& retry_key, const std::string& viewer,
                  const Sender<LinkEvent>& answer_to) {
  if (!slot.pending) return 0;
  auto& p = *slot.pending;
  if (p.viewer && *p.viewer == viewer) return 1;
  if (retry_key.empty() || retry_key != p.retry_key) return 2;
  p.viewer = viewer;
  p.answer_to = answer_to;
  return 1;
}

Withdrawal withdraw_prompt(PromptSlot& slot, const std::optional<std::string>& viewer,
                           const Sender<LinkEvent>& answer_to) {
  if (!slot.pending) return {};
  auto& p = *slot.pending;
  if (viewer) {
    if (!p.viewer || *p.viewer != *viewer) return {};
  } else if (!p.answer_to || !p.answer_to->same_channel(answer_to)) {
    return {};
  }
  if (p.retry_key.empty()) {
    Withdrawal w{1, p.number, p.ex, p.clock};
    slot.pending.reset();
    return w;
  }
  p.viewer.reset();
  p.answer_to.reset();
  return {2, p.number, p.ex, p.clock};
}

void settle_connection_prompt(const Withdrawal& w) {
  if (w.action == 1) {
    raise_closed_upto();
    close_prompt_windows();
  } else if (w.action == 2) {
    if (w.ex) asio::co_spawn(w.ex, close_prompt_later(w.number, w.clock), asio::detached);
    else close_detached_prompt(w.number);
  }
}

void settle_prompt_for(const std::optional<std::string>& viewer, const Sender<LinkEvent>& answer_to) {
  Withdrawal w;
  {
    auto& slot = pending_prompt();
    std::lock_guard lk(slot.mu);
    w = withdraw_prompt(slot, viewer, answer_to);
  }
  settle_connection_prompt(w);
}

Task<void> close_prompt_later(std::uint64_t number, qm::Clock* clock) {
  co_await clock->sleep_for(DETACHED_PROMPT_LIFE);
  close_detached_prompt(number);
}

void close_detached_prompt(std::uint64_t number) {
  {
    auto& slot = pending_prompt();
    std::lock_guard lk(slot.mu);
    if (!slot.pending || slot.pending->number != number || slot.pending->viewer) return;
    slot.pending.reset();
  }
  raise_closed_upto();
  close_prompt_windows();
}

void forget_allowed() {
  auto& t = allowed_retries();
  std::lock_guard lk(t.mu);
  t.list.clear();
}

bool take_recent_allowance(AllowedRetries& table, const std::string& retry_key, qm::Clock::Mono now,
                           const std::map<std::string, SessionEntry>& sessions,
                           const std::set<std::string>& awaiting_port) {
  std::erase_if(table.list, [&](const AllowedRetry& a) { return expired(a, now); });
  if (retry_key.empty() || table.list.empty()) return false;
  for (auto it = table.list.begin(); it != table.list.end(); ++it) {
    if (it->retry_key != retry_key) continue;
    if (sessions.contains(it->viewer) || awaiting_port.contains(it->viewer)) continue;
    table.list.erase(it);
    return true;
  }
  return false;
}

void open_prompt(asio::any_io_executor ex, qm::Clock* clock, const std::string& retry_key, const std::string& viewer,
                 const std::string& name, const Sender<LinkEvent>& answer_to) {
  std::uint64_t number = prompt_number().fetch_add(1) + 1;
  {
    auto& slot = pending_prompt();
    std::lock_guard lk(slot.mu);
    slot.pending = PendingPrompt{retry_key, viewer, number, answer_to, ex, clock};
  }
  asio::co_spawn(ex, prompt_task(name, number, clock), asio::detached);
}

namespace {
std::atomic<std::size_t> g_prompt_tasks{0};
}

std::size_t prompt_tasks_running() { return g_prompt_tasks.load(); }

Task<void> prompt_task(std::string name, std::uint64_t number, qm::Clock* clock) {
  ++g_prompt_tasks;
  auto job = [name = std::move(name), number, clock] { return ask_viewer_job(name, number, clock); };
  bool allowed = false;
  try {
    allowed = co_await qm::run_blocking(std::move(job));
  } catch (const std::exception&) {
    allowed = false;  // the job failing counts as No
  }
  std::optional<PendingPrompt> taken;
  {
    auto& slot = pending_prompt();
    std::lock_guard lk(slot.mu);
    if (slot.pending && slot.pending->number == number) {
      taken = std::move(slot.pending);
      slot.pending.reset();
      if (allowed && !taken->retry_key.empty()) {
        auto& t = allowed_retries();
        std::lock_guard tl(t.mu);
        auto now = clock->now();
        std::erase_if(t.list, [&](const AllowedRetry& a) { return expired(a, now) || a.retry_key == taken->retry_key; });
        t.list.push_back({taken->retry_key, now, taken->viewer.value_or("")});
        while (t.list.size() > MAX_ALLOWED_RETRIES) t.list.erase(t.list.begin());
      }
    }
  }
  if (taken && taken->viewer && taken->answer_to) taken->answer_to->send(LinkEvent{*taken->viewer, allowed});
  --g_prompt_tasks;
}

bool ask_viewer_job(const std::string& name, std::uint64_t number, const qm::Clock* clock) {
  auto answered = std::make_shared<Answered>();
  const auto started = clock->now();
  std::thread timeout;
  try {
    timeout = std::thread(prompt_timeout_thread, number, answered, started, clock, platform::prompt_box::this_asker());
  } catch (const std::exception&) {
    return false;
  }
  auto a = platform::prompt_box::ask(qm::utf8_to_utf16(question(name)), PROMPT_TITLE);
  {
    std::lock_guard lk(answered->mu);
    answered->done = true;
  }
  answered->cv.notify_all();
  // The timer reads the clock; it ends before the job does, so the clock may
  // go with the link.
  timeout.join();
  // A Yes to a request the program has closed meanwhile counts as No.
  return a == platform::prompt_box::Answer::yes && prompt_closed_upto().load() < number;
}

void prompt_timeout_thread(std::uint64_t number, std::shared_ptr<Answered> answered, qm::Clock::Mono started,
                           const qm::Clock* clock,
                           std::uint64_t asker) {
  std::unique_lock lk(answered->mu);
  while (!answered->done) {
    if (clock->now() - started >= PROMPT_LIMIT || prompt_closed_upto().load() >= number) break;
    answered->cv.wait_for(lk, PROMPT_POLL);
  }
  // The box may open a moment after the closing starts, and a post may be
  // lost; No is answered until the box has returned. Only this job's box:
  // a later request's box may already be open beside it.
  while (!answered->done) {
    lk.unlock();
    platform::prompt_box::answer_no_asked_by(PROMPT_TITLE, asker);
    lk.lock();
    answered->cv.wait_for(lk, PROMPT_POLL);
  }
}

void close_prompt_windows() { platform::prompt_box::answer_no_all(PROMPT_TITLE); }

}  // namespace public_mode
