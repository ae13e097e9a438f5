#include <gtest/gtest.h>


#include <thread>

#include "platform/wasapi.hpp"
#include "src/audio/audio.hpp"

namespace {
using namespace std::chrono_literals;
using audio::Flag;

Flag flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

struct Running {
  std::unique_ptr<qm::Runtime> rt = *qm::Runtime::create(1);
  audio::PacketChannel ch{rt->executor(), audio::kPacketSlots};
  Flag on = flag(true), stop = flag(false);
  std::thread t;
  void start() {
    t = std::thread([this] { audio::audio_thread(ch, on, stop); });
  }
  ~Running() {
    stop->store(true);
    if (t.joinable()) t.join();
  }
  // Waits until the channel holds n packets (or 2 s passed).
  std::size_t settle(std::size_t n) {
    for (int i = 0; i < 200 && ch.size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(60ms);
    return ch.size();
  }
};

#ifndef _WIN32
using platform::wasapi::ScriptedBuffer;
using platform::wasapi::ScriptedOpen;

TEST(AudioThread, CutsTwentyMillisecondFrames) {
  // 100 frames give nothing; 900 more give one packet and leave 40.
  platform::wasapi::steer_loopback({{"", {{100}, {900}}}});
  Running r;
  r.start();
  EXPECT_EQ(r.settle(1), 1u);
  auto p = r.ch.try_recv();
  ASSERT_TRUE(p);
  EXPECT_GE(p->size(), 1u);
  EXPECT_LE(p->size(), 4000u);
}

TEST(AudioThread, SilenceIsEncodedAndSent) {
  platform::wasapi::steer_loopback({{"", {{960, true}, {960, true}, {960, true}}}});
  Running r;
  r.start();
  EXPECT_EQ(r.settle(3), 3u);
}

TEST(AudioThread, ReadErrorsReopenAtOnceOpenErrorsWait) {
  // A failed read, then a buffer too large: each reopens at once.
  ScriptedBuffer fails;
  fails.get_fails = true;
  platform::wasapi::steer_loopback({{"", {fails}}, {"", {{9601}}}, {"", {{960}}}});
  {
    Running r;
    r.start();
    EXPECT_EQ(r.settle(1), 1u);
    EXPECT_EQ(platform::wasapi::loopback_opens(), 3);
  }
  // No device: one try, then a pause of 5 s that a stop cuts short.
  platform::wasapi::steer_loopback({{"Element not found.", {}}});
  Running r;
  r.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform::wasapi::loopback_opens(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  r.stop->store(true);
  r.t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(r.ch.size(), 0u);
}

TEST(AudioThread, SwitchingOffDropsSoundNotYetEncoded) {
  platform::wasapi::steer_loopback({{"", {{500}}}, {"", {{500}}}});
  Running r;
  r.start();
  // Waits on the thread rather than on time alone: a loaded machine may let
  // it run late.
  auto opens_reach = [](int n) {
    for (int i = 0; i < 500 && platform::wasapi::loopback_opens() < n; ++i) std::this_thread::sleep_for(10ms);
    return platform::wasapi::loopback_opens();
  };
  ASSERT_EQ(opens_reach(1), 1);
  std::this_thread::sleep_for(80ms);
  r.on->store(false);
  std::this_thread::sleep_for(300ms);
  r.on->store(true);
  EXPECT_EQ(opens_reach(2), 2);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(r.ch.size(), 0u);
}

TEST(AudioThread, ClosedChannelEndsTheThread) {
  std::vector<ScriptedBuffer> many(5, ScriptedBuffer{960});
  platform::wasapi::steer_loopback({{"", many}});
  Running r;
  r.ch.close();
  r.start();
  r.t.join();  // ends without the stop flag
  SUCCEED();
}

TEST(AudioSend, PacketsBecomeTwentyMillisecondSamples) {
  std::vector<ScriptedBuffer> buffers(5, ScriptedBuffer{960, false, 0.1f});
  platform::wasapi::steer_loopback({{"", buffers}});
  auto rt = *qm::Runtime::create(2);
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::chrono::nanoseconds>> got;
  std::vector<qm::Clock::Wall> stamps;
  audio::SampleWriter writer = [&](qm::Bytes data, qm::Clock::Wall when,
                                   std::chrono::nanoseconds d) -> qm::Task<qm::Result<void>> {
    {
      std::lock_guard lk(mu);
      got.emplace_back(data.size(), d);
      stamps.push_back(when);
    }
    co_return qm::ok();
  };
  auto on = flag(true), stop = flag(false);
  auto h = audio::start(*rt, writer, on, stop);
  ASSERT_TRUE(h);
  auto join = audio::register_stop(std::move(*h));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (got.size() >= 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop->store(true);
  join();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 5u);
  for (auto& [n, d] : got) {
    EXPECT_GE(n, 1u);
    EXPECT_EQ(d, std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

#else
TEST(AudioThread, NoPlaybackDeviceGivesNoPacketsAndStops) {
  // Wine has no audio endpoint here: the real calls fail and the thread
  // waits to try again; a stop ends it.
  Running r;
  r.start();
  std::this_thread::sleep_for(300ms);
  r.stop->store(true);
  r.t.join();
  EXPECT_EQ(r.ch.size(), 0u);
}
#endif

}  // namespace
