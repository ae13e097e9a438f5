#include "src/session/registry.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace peer {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

std::mutex g_ended_mu;
std::deque<std::uint64_t> g_ended;
std::mutex g_banner_mu;
std::vector<BannerEntry> g_banner;
std::mutex g_repaint_mu;
std::function<void()> g_repaint;
std::mutex g_owner_mu;
std::optional<InputOwner> g_owner;
std::mutex g_drops_mu;
std::map<std::uint64_t, std::vector<std::chrono::steady_clock::time_point>> g_drops;
std::atomic<std::uint8_t> g_link_kind{0};
std::mutex g_problem_mu;
std::string g_problem;

void repaint() {
  std::function<void()> f;
  {
    std::lock_guard lk(g_repaint_mu);
    f = g_repaint;
  }
  if (f) f();
}

bool ended(std::uint64_t id) { return std::find(g_ended.begin(), g_ended.end(), id) != g_ended.end(); }

}  // namespace

std::uint64_t next_session_id() { return g_next_id.fetch_add(1); }

void set_banner_viewer(std::uint64_t session, std::uint8_t kind, std::optional<std::string> code) {
  bool changed = false;
  {
    // The ended list stays locked while the entry changes, so a session that
    // ends meanwhile cannot leave its entry behind on the banner.
    std::lock_guard ek(g_ended_mu);
    if (ended(session)) return;
    std::lock_guard bk(g_banner_mu);
    auto it = std::find_if(g_banner.begin(), g_banner.end(), [&](const BannerEntry& e) { return e.session == session; });
    if (it == g_banner.end()) {
      g_banner.push_back(BannerEntry{std::move(code), session, kind});
      changed = true;
    } else {
      std::uint8_t k = kind != 0 ? kind : it->kind;
      changed = k != it->kind || (code && it->code != code);
      it->kind = k;
      if (code) it->code = std::move(code);
    }
  }
  if (changed) repaint();
}

void forget_viewer(std::uint64_t session) {
  {
    std::lock_guard lk(g_drops_mu);
    g_drops.erase(session);
  }
  {
    std::lock_guard lk(g_owner_mu);
    if (g_owner && g_owner->session == session) g_owner.reset();
  }
  {
    std::lock_guard lk(g_ended_mu);
    if (!ended(session)) {
      g_ended.push_back(session);
      if (g_ended.size() > MAX_ENDED_VIEWERS) g_ended.pop_front();
    }
  }
  bool removed = false;
  {
    std::lock_guard lk(g_banner_mu);
    removed = std::erase_if(g_banner, [&](const BannerEntry& e) { return e.session == session; }) > 0;
  }
  if (removed) repaint();
}

std::vector<BannerEntry> banner_viewers() {
  std::lock_guard lk(g_banner_mu);
  return g_banner;
}

std::optional<std::uint8_t> banner_kind(std::uint64_t session) {
  std::lock_guard lk(g_banner_mu);
  for (auto& e : g_banner)
    if (e.session == session) return e.kind;
  return std::nullopt;
}

std::vector<std::uint64_t> ended_viewers() {
  std::lock_guard lk(g_ended_mu);
  return {g_ended.begin(), g_ended.end()};
}

void set_banner_repaint(std::function<void()> f) {
  std::lock_guard lk(g_repaint_mu);
  g_repaint = std::move(f);
}

void set_input_owner(std::optional<InputOwner> owner) {
  std::lock_guard lk(g_owner_mu);
  g_owner = std::move(owner);
}

std::optional<InputOwner> input_owner() {
  std::lock_guard lk(g_owner_mu);
  return g_owner;
}

std::vector<std::chrono::steady_clock::time_point> viewer_drops(std::uint64_t session) {
  std::lock_guard lk(g_drops_mu);
  auto it = g_drops.find(session);
  return it == g_drops.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

std::size_t note_viewer_drop(std::uint64_t session, std::chrono::steady_clock::time_point now,
                             const std::function<void(std::size_t)>& then) {
  std::lock_guard lk(g_drops_mu);
  auto& list = g_drops[session];
  std::erase_if(list, [&](auto t) {
    // A drop stamped later than now has age 0 and stays.
    return t <= now && std::chrono::duration_cast<std::chrono::seconds>(now - t).count() >= 20;
  });
  list.push_back(now);
  if (then) then(list.size());
  return list.size();
}

void clear_viewer_drops() {
  std::lock_guard lk(g_drops_mu);
  g_drops.clear();
}

std::atomic<std::uint8_t>& link_kind() { return g_link_kind; }

void set_last_problem(std::string text) {
  std::lock_guard lk(g_problem_mu);
  g_problem = std::move(text);
}

std::string last_problem_text() {
  std::lock_guard lk(g_problem_mu);
  return g_problem;
}

}  // namespace peer
