// The viewer session's per-frame and per-tick paths: frames a second through
// the writer step (peek, pacing decision on a copy, take, charge, write) and
// status ticks a second, each on one runtime worker with a sink that only
// counts, so the figures are the session's own cost.
#include <chrono>
#include <cstdio>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "src/session/status.hpp"
#include "src/session/video.hpp"

namespace {

using namespace std::chrono_literals;

class CountingChannel final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string text) override {
    bytes += text.size();
    co_return qm::ok();
  }
  std::size_t bytes = 0;
};

qm::Task<double> frames_per_second(int frames, std::size_t frame_bytes) {
  peer::VideoWriter w;
  std::size_t written = 0;
  for (auto* s : {&w.picture, &w.monitor, &w.window}) {
    s->mailbox = std::make_shared<capture::FrameSlot>();
    s->keyframe = std::make_shared<std::atomic<bool>>(false);
    s->track = [&written](rtc::Sample smp) -> qm::Task<qm::Result<void>> {
      return [](std::size_t& n, std::size_t b) -> qm::Task<qm::Result<void>> {
        n += b;
        co_return qm::ok();
      }(written, smp.data.size());
    };
  }
  auto& clock = qm::real_clock();
  w.bucket.last = clock.now();
  // A rate the frames never exceed, so every frame is paced and none waits.
  capture::VIDEO_RATE = 4'000'000'000u;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    capture::EncodedFrame f;
    f.data.assign(frame_bytes, 0x55);
    f.keyframe = i % 60 == 0;
    f.captured_at = clock.now();
    f.duration = 16ms;
    w.picture.mailbox->deliver(std::move(f));
    (void)co_await peer::writer_step(w, clock);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  capture::VIDEO_RATE = 0;
  co_return frames / secs;
}

qm::Task<double> ticks_per_second(int ticks) {
  peer::StatusInputs in;
  in.channel = std::make_shared<peer::ChannelSlot>();
  auto ch = std::make_shared<CountingChannel>();
  in.channel->put(ch);
  in.screens = std::make_shared<capture::ScreenStatus>();
  in.caret = std::make_shared<peer::CaretState>();
  in.picture = std::make_shared<capture::PicStatus>();
  in.cursor = std::make_shared<capture::CursorState>();
  auto now = std::chrono::steady_clock::now();
  peer::StatusPush push(in, now);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) {
    {
      // A pointer that moves in every tick: one "cur" text each.
      std::lock_guard lk(in.cursor->mu);
      in.cursor->version += 1;
      in.cursor->x = (i % 1000) / 1000.0;
      in.cursor->on = true;
    }
    now += 8ms;
    co_await push.tick(now);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return ticks / secs;
}

}  // namespace

int main() {
  auto rt = std::move(*qm::Runtime::create(1));
  peer::reset_latency_report();
  for (std::size_t bytes : {20'000u, 200'000u}) {
    double fps = rt->block_on(frames_per_second(20'000, bytes));
    std::printf("writer step with pacing, %zu-byte frames: %.0f frames/s\n", bytes, fps);
  }
  double tps = rt->block_on(ticks_per_second(200'000));
  std::printf("status ticks with a moving pointer: %.0f ticks/s (a session needs 125)\n", tps);
  rt->shutdown();
  return 0;
}
