// The shared screen stream under sessions that join and leave at once: the
// process never runs two main capture threads, however the joins and the
// leaves (awaited or dropped) interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "src/session/shared_stream.hpp"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_most{0};
std::atomic<int> g_starts{0};

void counting_body(capture::CaptureArgs a) {
  int now = ++g_live;
  ++g_starts;
  int seen = g_most.load();
  while (now > seen && !g_most.compare_exchange_weak(seen, now)) {
  }
  while (!a.stop->load()) std::this_thread::sleep_for(200us);
  --g_live;
}

bool settle(auto pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(SharedStreamRace, JoinsAndLeavesFromManySessionsKeepOneCaptureThread) {
  peer::set_capture_body(counting_body);
  auto rt = std::move(*qm::Runtime::create(4));
  g_most = 0;
  std::vector<std::thread> sessions;
  for (int t = 0; t < 6; ++t) {
    sessions.emplace_back([&rt, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < 60; ++i) {
        auto sub = rt->block_on(peer::join_shared_stream());
        ASSERT_TRUE(sub);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        if (rng() % 2) rt->block_on(peer::leave_shared_stream(std::move(*sub)));
        // else: dropped, it leaves by itself on the blocking pool
      }
    });
  }
  for (auto& s : sessions) s.join();
  EXPECT_TRUE(settle([] { return peer::shared_stream_view().count == 0 && !peer::shared_stream_view().thread; }));
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(g_most.load(), 1);
  EXPECT_EQ(peer::subscriber_count(), 0u);
  rt.reset();
}

}  // namespace
