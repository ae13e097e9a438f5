#include "src/door/agents.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>

#include "base/text.hpp"
#include "platform/rng.hpp"

namespace door {
namespace {

using namespace std::chrono_literals;

std::atomic<qm::Clock*> g_clock{nullptr};
qm::Clock& clock() {
  qm::Clock* c = g_clock.load();
  return c ? *c : qm::real_clock();
}

std::mutex g_registry_mu;
AgentRegistry g_registry;
std::atomic<void (*)(const std::string&)> g_gone_hook{nullptr};

std::mutex g_rate_mu;
std::map<std::string, std::deque<qm::Clock::Mono>> g_rates;

void tell_gone(const std::vector<std::string>& ids) {
  if (auto hook = g_gone_hook.load())
    for (const auto& id : ids) hook(id);
}

// Removes one agent with its cursors; the caller holds the lock.
void remove_agent(AgentRegistry& reg, const std::string& id) {
  reg.agents.erase(id);
  std::erase(reg.join_order, id);
}

// Decodes one scalar value of valid UTF-8; invalid bytes count as U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  char32_t c = 0;
  return qm::next_utf8(s, i, c) ? c : 0xFFFD;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

RegistryLock drop_idle_agents() {
  std::unique_lock lk(g_registry_mu);
  std::vector<std::string> gone;
  const auto now = clock().now();
  for (const auto& [id, rec] : g_registry.agents)
    if (now - rec.last_seen > 60s) gone.push_back(id);
  for (const auto& id : gone) remove_agent(g_registry, id);
  if (!gone.empty()) ++g_registry.generation;
  // The hook takes only the input lock's own short lock, never this one.
  tell_gone(gone);
  return RegistryLock(std::move(lk), &g_registry);
}

void on_agent_gone(void (*hook)(const std::string&)) { g_gone_hook.store(hook); }

bool rate_limit(const std::vector<RateRule>& rules) {
  std::lock_guard lk(g_rate_mu);
  const auto now = clock().now();
  for (auto it = g_rates.begin(); it != g_rates.end();) {
    auto& list = it->second;
    while (!list.empty() && !(now - list.front() < 1s)) list.pop_front();
    it = list.empty() ? g_rates.erase(it) : std::next(it);
  }
  if (g_rates.size() > 64) {
    std::vector<std::pair<qm::Clock::Mono, std::string>> newest;
    for (const auto& [k, list] : g_rates) newest.emplace_back(list.back(), k);
    std::sort(newest.begin(), newest.end());
    for (std::size_t i = 0; g_rates.size() > 64 && i < newest.size(); ++i) g_rates.erase(newest[i].second);
  }
  for (const auto& r : rules) {
    auto it = g_rates.find(r.key);
    const std::size_t count = it == g_rates.end() ? 0 : it->second.size();
    if (count >= r.limit) return true;
  }
  for (const auto& r : rules) g_rates[r.key].push_back(now);
  return false;
}

bool same_secret(std::string_view sent, std::string_view stored) {
  unsigned diff = sent.size() != stored.size() ? 1u : 0u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const unsigned char a = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
    diff |= a ^ static_cast<unsigned char>(stored[i]);
  }
  return diff == 0 && !stored.empty();
}

std::variant<std::string, Refusal> check_agent(std::string_view id, std::string_view secret) {
  const char* failure = nullptr;
  std::string agent;
  {
    auto reg = drop_idle_agents();
    auto it = reg->agents.find(std::string(id));
    if (it == reg->agents.end()) {
      failure = NOT_CONNECTED;
    } else if (!same_secret(secret, it->second.secret)) {
      failure = SECRET_MISMATCH;
    } else {
      it->second.last_seen = clock().now();
      agent = it->first;
    }
  }
  if (!failure) {
    if (rate_limit({{"agent:" + agent, 8}, {"door-all", 32}})) return Refusal{429, SLOW_DOWN};
    return agent;
  }
  if (rate_limit({{"secret-fail", 8}, {"door-all", 32}})) return Refusal{429, SLOW_DOWN};
  return Refusal{400, failure};
}

std::string new_agent_id(const AgentRegistry& reg) {
  std::array<std::uint8_t, 8> b{};
  platform::random_bytes(b);
  std::string id = qm::to_hex(b);
  if (reg.agents.contains(id)) id += 'b';
  return id;
}

std::string clean_label(std::string_view label) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < label.size() && count < 24;) {
    char32_t c = next_scalar(label, i);
    if (c == 0x09 || c == 0x0A || c == 0x0D) c = U' ';
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    qm::append_utf8(kept, c);
    ++count;
  }
  std::string out;
  std::string word;
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(kept, i);
    if (unicode_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(kept, start, i - start);
    }
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out.empty() ? "agent" : out;
}

std::variant<Joined, Refusal> join(std::string_view label) {
  if (rate_limit({{"join", 8}})) return Refusal{429, SLOW_DOWN};
  auto reg = drop_idle_agents();
  if (reg->agents.size() >= MAX_AGENTS)
    return Refusal{409, "This desktop already has " + std::to_string(MAX_AGENTS) + " agents. Leave one before joining."};
  Joined j;
  j.agent = new_agent_id(*reg);
  j.secret = new_agent_id(*reg);
  j.label = clean_label(label);
  j.colour = static_cast<std::uint8_t>(reg->join_count % 8);
  ++reg->join_count;
  reg->join_order.push_back(j.agent);
  reg->agents[j.agent] = AgentRecord{j.secret, clock().now(), {}, j.colour};
  ++reg->generation;
  return j;
}

std::variant<std::monostate, Refusal> leave(std::string_view id, std::string_view secret) {
  auto checked = check_agent(id, secret);
  if (auto* r = std::get_if<Refusal>(&checked)) return *r;
  const std::string& agent = std::get<std::string>(checked);
  {
    auto reg = drop_idle_agents();
    if (!reg->agents.contains(agent)) return Refusal{400, NOT_CONNECTED};
    remove_agent(*reg, agent);
    ++reg->generation;
  }
  tell_gone({agent});
  return std::monostate{};
}

CursorsNow read_agent_cursors() {
  auto reg = drop_idle_agents();
  CursorsNow now;
  now.generation = reg->generation;
  std::vector<std::string> seen;
  for (const auto& id : reg->join_order) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto it = reg->agents.find(id);
    if (it == reg->agents.end()) continue;
    for (const auto& [cid, c] : it->second.cursors)
      now.cursors.push_back({id, it->second.colour, c.id, c.label, c.x, c.y});
  }
  return now;
}

#ifdef QM_TEST_HOOKS
void test_use_clock(qm::Clock* c) { g_clock.store(c); }
void test_reset_agents() {
  {
    std::lock_guard lk(g_registry_mu);
    g_registry = AgentRegistry{};
  }
  std::lock_guard lk(g_rate_mu);
  g_rates.clear();
}
#endif

}  // namespace door
