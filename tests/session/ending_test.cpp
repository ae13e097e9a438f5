// What a session leaves behind when its runtime, or the whole process, ends
// while its work is still going on: blocking jobs that complete after the
// runtime went, a leave of the shared stream still joining the capture
// thread, and the capture loop still running as the process exits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "base/runtime.hpp"
#include "src/session/blocking.hpp"
#include "src/session/shared_stream.hpp"
#include "src/session/teardown.hpp"

using namespace std::chrono_literals;

namespace {

// A session's blocking job outlives the runtime its waiter runs on (as a
// window request's job did when a test let its runtime go): the runtime's
// end waits for the job, and the job's completion finds the strand alive.
TEST(SessionEnd, ABlockingJobEndingAfterItsRuntimeWasLetGo) {
  for (int i = 0; i < 20; ++i) {
    auto rt = std::move(*qm::Runtime::create(2));
    std::atomic<bool> started{false};
    auto job = std::make_shared<std::function<void()>>([&started, i] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 5));
    });
    qm::asio::co_spawn(rt->executor(), peer::on_blocking_pool(job), qm::asio::detached);
    while (!started) std::this_thread::sleep_for(100us);
    rt.reset();
  }
}

// The process ends (gtest runs each of these in a process of its own) while
// the last leave still joins the capture thread on the blocking pool: the
// shared record outlives them both.
TEST(SessionEndDeathTest, TheProcessEndsWhileTheLastLeaveJoinsTheCaptureThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        peer::set_capture_body([](capture::CaptureArgs a) {
          while (!a.stop->load()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(200ms);
        });
        auto rt = std::move(*qm::Runtime::create(2));
        auto sub = rt->block_on(peer::join_shared_stream());
        if (!sub) std::exit(3);
        rt.reset();
        { auto gone = std::move(*sub); }
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process ends while the shared capture loop runs on the machine's
// clock and screens: nothing it uses has gone under it.
TEST(SessionEndDeathTest, TheProcessEndsWhileTheCaptureLoopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto rt = std::move(*qm::Runtime::create(2));
        auto sub = rt->block_on(peer::join_shared_stream());
        if (!sub) std::exit(3);
        std::this_thread::sleep_for(300ms);
        rt.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process ends while a capture loop of its own (a session's second
// screen, say) still runs on the machine's clock, outside the shared stream.
TEST(SessionEndDeathTest, TheProcessEndsWhileASecondScreenLoopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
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
        a.main = false;
        std::thread([a] { capture::screen_thread_main(a); }).detach();
        std::this_thread::sleep_for(300ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
