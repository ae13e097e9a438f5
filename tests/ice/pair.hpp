#pragma once
// Two agents that find each other: candidates go across as candidate lines,
// as they do through signalling; one dials, the other accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "base/runtime.hpp"

namespace icetest {
using namespace std::chrono_literals;

// Candidates travel as candidate lines, as they do through signalling.
inline CandidatePtr through_signalling(const CandidateBase& c) {
  auto r = candidate::parse_candidate_line(candidate::marshal(c));
  EXPECT_TRUE(r) << candidate::marshal(c);
  return candidate::new_candidate_handle(std::move(*r));
}

inline void trickle_to(const IceAgentPtr& from, const IceAgentPtr& to, std::vector<std::string>* lines = nullptr) {
  std::weak_ptr<IceAgent> weak = to;
  agent::set_candidate_handler(from, [weak, lines](CandidatePtr c) -> qm::Task<void> {
    if (!c) co_return;
    if (lines) lines->push_back(c->display());
    if (auto t = weak.lock()) agent::add_remote_candidate(t, through_signalling(*c));
  });
}

struct Pair {
  IceAgentPtr a, b;  // a controls
  std::optional<IceResult<AgentConnPtr>> ca, cb;
  qm::Chan<char> cancel{asio::any_io_executor{}};
  std::vector<std::string> a_lines, b_lines;
};

// Starts gathering and checks on both; a dials, b accepts.
template <class Driver>
void start(Driver& d, Pair& p) {
  trickle_to(p.a, p.b, &p.a_lines);
  trickle_to(p.b, p.a, &p.b_lines);
  ASSERT_TRUE(agent::gather_candidates(p.a));
  ASSERT_TRUE(agent::gather_candidates(p.b));
  d.spawn([&p]() -> qm::Task<void> {
    auto [bu, bp] = co_await agent::local_credentials(p.b);
    p.ca = co_await agent_transport::dial(p.a, p.cancel, bu, bp);
  });
  d.spawn([&p]() -> qm::Task<void> {
    auto [au, ap] = co_await agent::local_credentials(p.a);
    p.cb = co_await agent_transport::accept(p.b, p.cancel, au, ap);
  });
}

inline qm::Task<std::vector<std::uint8_t>> send_recv(AgentConnPtr from, AgentConnPtr to, std::vector<std::uint8_t> data) {
  auto n = co_await from->send(data);
  EXPECT_TRUE(n && *n == data.size());
  std::vector<std::uint8_t> buf(1500);
  auto got = co_await qm::within(qm::real_clock(), 5s, to->recv(buf));
  if (!got || !*got) co_return std::vector<std::uint8_t>{};
  buf.resize(**got);
  co_return buf;
}


// Spawns the dial and accept tasks on a multi-threaded runtime.
struct RuntimeDriver {
  qm::Runtime& rt;
  template <class F>
  void spawn(F f) {
    asio::co_spawn(rt.executor(), std::move(f), asio::detached);
  }
};

}  // namespace icetest
