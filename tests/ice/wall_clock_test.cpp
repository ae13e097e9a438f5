// Two agents on real sockets, their process's wall clock set forward and
// back from outside (tests/ice/with-faketime.sh): a live connection must not
// end when the wall clock jumps ahead, and a cut must still be noticed after
// it jumped back. Skips without libfaketime or outside a namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/runtime.hpp"
#include "pair.hpp"
#include "tests/support/chromium.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

bool set_wall_offset(const char* file, const char* offset) {
  std::FILE* f = std::fopen(file, "w");
  if (!f) return false;
  std::fprintf(f, "%s\n", offset);
  return std::fclose(f) == 0;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return pred();
}

}  // namespace

TEST(WallClock, JumpsNeitherEndALiveConnectionNorHideACut) {
  const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (!file) GTEST_SKIP() << "not run under libfaketime (tests/ice/with-faketime.sh)";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto steady0 = std::chrono::steady_clock::now();
  auto wall0 = std::chrono::system_clock::now();
  ASSERT_TRUE(set_wall_offset(file, "+1h"));
  auto jumped = std::chrono::system_clock::now() - wall0;
  ASSERT_GT(jumped, 50min) << "the wall clock is not steered here";
  EXPECT_LT(std::chrono::steady_clock::now() - steady0, 1min) << "the monotonic clock must be left alone";
  ASSERT_TRUE(set_wall_offset(file, "+0"));

  auto rt = qm::Runtime::create(2);
  ASSERT_TRUE(rt);
  RuntimeDriver d{**rt};
  Pair p;
  IceAgentConfig c;
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Host};
  c.mdns_mode = MdnsMode::Disabled;
  c.is_controlling = true;
  p.a = *(*rt)->block_on(agent::new_agent(c));
  c.is_controlling = false;
  p.b = *(*rt)->block_on(agent::new_agent(c));
  start(d, p);
  ASSERT_TRUE(wait_for([&] { return p.ca && p.cb; }, 10s));
  ASSERT_TRUE(*p.ca && *p.cb);
  auto both = [&](ConnectionState s) { return p.a->connection_state() == s && p.b->connection_state() == s; };

  for (const char* ahead : {"+10m", "+1h", "+2d"}) {
    ASSERT_TRUE(set_wall_offset(file, ahead));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(both(ConnectionState::Connected)) << "after the wall clock went " << ahead;
  }
  ASSERT_TRUE(set_wall_offset(file, "-1h"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(both(ConnectionState::Connected));
  // Cut every path; silence must be noticed after the usual 5 s, counted from
  // the last packet heard (keep-alives come every 2 s or so).
  ASSERT_EQ(std::system("nft add table inet qmcut && "
                        "nft add chain inet qmcut in '{ type filter hook input priority 0; policy accept; }' && "
                        "nft add rule inet qmcut in meta l4proto udp drop"),
            0);
  auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return both(ConnectionState::Disconnected); }, 9s)) << "the cut went unnoticed";
  EXPECT_GT(std::chrono::steady_clock::now() - cut, 2500ms);
  p.cancel.close();
  (*rt)->block_on([&]() -> qm::Task<void> {
    (void)co_await agent::close(p.a);
    (void)co_await agent::close(p.b);
  }());
}
