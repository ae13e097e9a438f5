#pragma once
// The door's agents: the process-wide registry with its cursors and idle
// drop, the rate table, and the agent check every acting route runs.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"

namespace door {

struct AgentCursor {
  std::string id;
  std::string label;
  double x = 0, y = 0;
};

struct AgentRecord {
  std::string secret;
  qm::Clock::Mono last_seen{};
  std::map<std::string, AgentCursor> cursors;  // ordered by id, as readers show them
  std::uint8_t colour = 0;
};

struct AgentRegistry {
  std::map<std::string, AgentRecord> agents;
  std::vector<std::string> join_order;
  std::uint64_t generation = 0;
  std::uint8_t join_count = 0;
};

inline constexpr std::size_t MAX_AGENTS = 16;
inline constexpr std::size_t MAX_CURSORS = 32;

// The registry lock, taken after agents idle for more than 60 s have gone.
// Every reader and writer holds one of these while it looks.
class RegistryLock {
 public:
  AgentRegistry& operator*() const { return *reg_; }
  AgentRegistry* operator->() const { return reg_; }

 private:
  friend RegistryLock drop_idle_agents();
  RegistryLock(std::unique_lock<std::mutex> lk, AgentRegistry* reg) : lk_(std::move(lk)), reg_(reg) {}
  std::unique_lock<std::mutex> lk_;
  AgentRegistry* reg_;
};
RegistryLock drop_idle_agents();

// Called with each agent that leaves or is dropped as idle, after the
// registry lock is released (the door lets go of input held for it).
void on_agent_gone(void (*hook)(const std::string& agent));

struct RateRule {
  std::string key;
  unsigned limit = 0;
};
// True when the call is refused; otherwise it is counted under every key.
bool rate_limit(const std::vector<RateRule>& rules);

// A ready reply of the agent check or a route.
struct Refusal {
  unsigned status = 400;
  std::string text;
};
inline const char* const SLOW_DOWN = "Slow down and try that again.";
inline const char* const NOT_CONNECTED = "That agent is not connected. POST /agents first.";
inline const char* const SECRET_MISMATCH = "That agent secret does not match. Use the secret from POST /agents.";

// The agent id when id and secret match and no rate rule refuses.
std::variant<std::string, Refusal> check_agent(std::string_view id, std::string_view secret);

struct Joined {
  std::string agent, secret, label;
  std::uint8_t colour = 0;
};
std::variant<Joined, Refusal> join(std::string_view label);
// Removes the agent after its check; the refusal when it is not there.
std::variant<std::monostate, Refusal> leave(std::string_view id, std::string_view secret);

// 16 lowercase hex digits from the system generator; a "b" is added once
// when an agent already has those. The caller holds the registry lock.
std::string new_agent_id(const AgentRegistry& reg);
// The label to show: controls dropped, at most 24 characters, white space
// runs made one space, "agent" when nothing is left.
std::string clean_label(std::string_view label);
// Equal texts, in a time that depends only on the length of `stored`; an
// empty `stored` never matches.
bool same_secret(std::string_view sent, std::string_view stored);

// What a viewer shows of the agents: their cursors, agents in join order and
// each agent's cursors by id.
struct CursorView {
  std::string agent;
  std::uint8_t colour = 0;
  std::string id, label;
  double x = 0, y = 0;
};
struct CursorsNow {
  std::uint64_t generation = 0;
  std::vector<CursorView> cursors;
};
CursorsNow read_agent_cursors();

#ifdef QM_TEST_HOOKS
// Test builds: the clock of the registry and the rate table, and a fresh
// start of both.
void test_use_clock(qm::Clock* clock);
void test_reset_agents();
#endif

}  // namespace door
