#include "src/public_mode/link/link_slot.hpp"

#include <optional>

#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/neighbours.hpp"

namespace public_mode {

namespace {

std::mutex g_link_mu;
std::optional<LinkHandle> g_link;

std::mutex g_text_mu;
std::optional<Sender<std::string>> g_text;
std::optional<Sender<SessionText>> g_session_text;

std::mutex g_list_mu;
// Never destroyed: sessions held for a reconnect wait on the runtime their
// link ran on, which may be gone by the time the process ends.
SessionList& g_list = *new SessionList;

}  // namespace

void install_link(LinkHandle h) {
  std::optional<LinkHandle> old;
  {
    std::lock_guard lk(g_link_mu);
    old = std::exchange(g_link, std::move(h));
  }
  // `old` goes here, outside the lock.
}

void nudge_link() {
  std::lock_guard lk(g_link_mu);
  if (g_link && g_link->is_open()) g_link->send(Nudge{});
}

void install_site_texts(Sender<std::string> s, Sender<SessionText> sessions) {
  std::optional<Sender<std::string>> old;
  std::optional<Sender<SessionText>> old_sessions;
  {
    std::lock_guard lk(g_text_mu);
    old = std::exchange(g_text, std::move(s));
    old_sessions = std::exchange(g_session_text, std::move(sessions));
  }
}

Sender<std::string> site_text_sender() {
  std::lock_guard lk(g_text_mu);
  return g_text ? *g_text : Sender<std::string>();
}

Sender<SessionText> session_text_sender() {
  std::lock_guard lk(g_text_mu);
  return g_session_text ? *g_session_text : Sender<SessionText>();
}

Adopted adopt_held() {
  std::lock_guard lk(g_list_mu);
  Adopted a;
  a.entries = std::move(g_list.entries);
  g_list.entries.clear();
  a.end_all_epoch = g_list.end_all_epoch;
  return a;
}

void hold_sessions(std::map<std::string, SessionEntry>& sessions, const std::set<std::string>& offered,
                   std::uint64_t end_all_epoch, std::shared_ptr<AppState> app, NeighboursPtr nb,
                   qm::asio::any_io_executor ex) {
  std::vector<std::pair<std::string, SessionEntry>> kept;
  {
    auto all = std::move(sessions);
    sessions.clear();
    for (auto& [id, e] : all)
      if (offered.contains(id) && !(e.task && e.task->done)) kept.emplace_back(id, std::move(e));
    // The rest end here, as `all` goes.
  }
  if (kept.empty()) return;
  std::size_t n = kept.size();
  std::uint64_t g = 0;
  {
    std::unique_lock lk(g_list_mu);
    if (g_list.end_all_epoch != end_all_epoch) {
      lk.unlock();
      kept.clear();
      return;
    }
    for (auto& k : kept) g_list.entries.push_back(std::move(k));
    g = ++g_list.hold_generation;
  }
  nb->err_line("Quillmere: the website link ended; " + std::to_string(n) +
               " live session(s) keep running for up to " + std::to_string(HOLD_TIME.count()) +
               " s while it reconnects.");
  qm::asio::co_spawn(ex, link_watchdog(g, std::move(app), std::move(nb)), qm::asio::detached);
}

qm::Task<void> link_watchdog(std::uint64_t g, std::shared_ptr<AppState> app, NeighboursPtr nb) {
  auto& env = *nb;
  co_await env.clock->sleep_for(HOLD_TIME);
  std::vector<std::pair<std::string, SessionEntry>> taken;
  {
    std::lock_guard lk(g_list_mu);
    if (g_list.hold_generation == g) {
      taken = std::move(g_list.entries);
      g_list.entries.clear();
    }
  }
  if (taken.empty()) co_return;
  std::size_t n = taken.size();
  env.err_line("Quillmere: the website link did not come back within " + std::to_string(HOLD_TIME.count()) +
               " s; ending " + std::to_string(n) + " held session(s).");
  taken.clear();
  for (std::size_t i = 0; i < n; ++i) env.banner->release();
  if (lower_live_sessions(*app, n) == 0) co_await env.router_port->close();
}

std::size_t end_all_sessions(Banner& banner) {
  std::vector<std::pair<std::string, SessionEntry>> taken;
  {
    std::lock_guard lk(g_list_mu);
    ++g_list.end_all_epoch;
    taken = std::move(g_list.entries);
    g_list.entries.clear();
  }
  std::size_t n = taken.size();
  for (std::size_t i = 0; i < n; ++i) banner.release();
  taken.clear();
  return n;
}

std::size_t held_count() {
  std::lock_guard lk(g_list_mu);
  return g_list.entries.size();
}

std::uint64_t lower_live_sessions(AppState& app, std::uint64_t n) {
  std::uint64_t cur = app.live_sessions.load();
  for (;;) {
    std::uint64_t next = cur > n ? cur - n : 0;
    if (app.live_sessions.compare_exchange_weak(cur, next)) return next;
  }
}

}  // namespace public_mode
