// The shared screen stream under sessions that join and leave at once: the
// process never runs two main capture threads, however the joins and the
// leaves (awaited or dropped) interleave.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <atomic>
#include <future>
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

// Should a second main loop ever run beside the first, the log says so, and
// whether it came from the same stream record and the same stop flag.
TEST(SharedStreamRace, ASecondMainLoopIsWrittenToTheLog) {
  capture::CaptureArgs a;
  a.frame_slot = std::make_shared<capture::FrameSlot>();
  a.rect = std::make_shared<capture::StreamRect>();
  a.keyframe = std::make_shared<capture::KeyframeFlag>(true);
  a.stop = std::make_shared<capture::StopFlag>(false);
  a.status = std::make_shared<capture::ScreenStatus>();
  a.view = std::make_shared<capture::ViewSettings>();
  a.picture = std::make_shared<capture::PicStatus>();
  a.cursor = std::make_shared<capture::CursorState>();
  a.notice = std::make_shared<capture::FrameNotice>();
  a.activity = std::make_shared<capture::ScreenActivity>();
  const std::string line = "Vell capture: a second main capture loop started while one runs";
  testing::internal::CaptureStderr();
  std::thread first(capture::capture_thread_main, a);
  std::this_thread::sleep_for(100ms);
  std::thread second(capture::capture_thread_main, a);
  std::this_thread::sleep_for(100ms);
  a.stop->store(true);
  first.join();
  second.join();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(line + " (same stream record: yes, same stop flag: yes)"), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // Both gone: the next loop alone says nothing.
  a.stop = std::make_shared<capture::StopFlag>(false);
  testing::internal::CaptureStderr();
  std::thread alone(capture::capture_thread_main, a);
  std::this_thread::sleep_for(50ms);
  a.stop->store(true);
  alone.join();
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(line), std::string::npos) << log;
}

// The last session leaves while its capture call hangs: the next session's
// join neither waits for that call nor starts capturing beside it; its own
// capture begins once the hung one is over.
TEST(SharedStreamRace, ACaptureThatHangsHoldsUpNoLaterSession) {
  auto held = std::make_shared<std::promise<void>>();
  std::shared_future<void> let_go = held->get_future().share();
  std::atomic<bool> first{true};
  g_live = 0;
  g_most = 0;
  g_starts = 0;
  peer::set_capture_body([let_go, &first](capture::CaptureArgs a) {
    if (first.exchange(false)) {
      ++g_live;
      ++g_starts;
      g_most = std::max(g_most.load(), g_live.load());
      let_go.wait();  // deaf to its stop flag
      --g_live;
      return;
    }
    counting_body(std::move(a));
  });
  auto rt = std::move(*qm::Runtime::create(4));
  {
    auto sub = rt->block_on(peer::join_shared_stream());
    ASSERT_TRUE(sub);
    ASSERT_TRUE(settle([] { return g_starts.load() == 1; }));
  }  // dropped: it leaves on the blocking pool, where the stop waits
  ASSERT_TRUE(settle([] { return peer::subscriber_count() == 0; }));
  std::this_thread::sleep_for(50ms);  // the leave is on its way to the hung thread

  auto joined = std::async(std::launch::async, [&] { return rt->block_on(peer::join_shared_stream()); });
  bool in_time = joined.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the next session's join waited for the hung capture";
  if (in_time) { EXPECT_EQ(g_starts.load(), 1) << "a capture began beside the hung one"; }
  held->set_value();
  auto sub = joined.get();
  ASSERT_TRUE(sub);
  EXPECT_TRUE(settle([] { return g_starts.load() == 2; }));
  rt->block_on(peer::leave_shared_stream(std::move(*sub)));
  EXPECT_TRUE(settle([] { return peer::shared_stream_view().count == 0 && !peer::shared_stream_view().thread; }));
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(g_most.load(), 1);
  peer::set_capture_body(counting_body);
  rt.reset();
}

}  // namespace
