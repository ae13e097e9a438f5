#pragma once
// The capture loop of one monitor stream: chooses the monitor, takes frames
// by Desktop Duplication or GDI copies, makes pictures of the encode size
// when they are due, and hands them to its encode thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "src/capture/device.hpp"
#include "src/capture/encode_thread.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/gdi.hpp"

namespace capture {

// The loop's time: the machine's, or one a test moves by hand (a sleep moves
// it on at once).
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Mono now() = 0;
  virtual void sleep(Nanos d) = 0;
};
LoopClock& real_loop_clock();

class ManualLoopClock final : public LoopClock {
 public:
  explicit ManualLoopClock(Mono start) : t_(start) {}
  Mono now() override { return t_; }
  void sleep(Nanos d) override { t_ += d; }
  void advance(Nanos d) { t_ += d; }

 private:
  Mono t_;
};

// Microseconds spent waiting for a graphics device's lock, process-wide.
inline std::atomic<std::uint64_t> DEVICE_LOCK_WAIT_US{0};

// A scaled NV12 picture on the GPU, with the view the processor draws into.
struct PoolTexture {
  std::shared_ptr<platform::capture::Texture> texture;
  std::shared_ptr<platform::capture::OutputView> view;
};

struct GpuScaler {
  std::vector<std::shared_ptr<PoolTexture>> pool;
  DeviceHandle handle;
  std::shared_ptr<platform::capture::VideoProcessor> processor;
  std::shared_ptr<platform::capture::Texture> staging[2];
  int staging_index = 0;
  std::uint32_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
  std::uint64_t scales = 0, read_backs = 0;
  std::uint32_t rotation = 0;
};

enum class ReadBack { ready, not_ready };
// Reads an NV12 staging texture into `out` (w x h x 3 / 2 bytes).
qm::Result<ReadBack> read_back(platform::capture::Device& d, platform::capture::Texture& staging, std::uint32_t w,
                               std::uint32_t h, std::vector<std::uint8_t>& out, bool try_without_waiting);

struct LoopOptions {
  LoopClock* clock = nullptr;  // the machine's when none
  bool encode_thread = true;   // false: the caller takes the pictures and posts results
  bool copy_thread = true;     // false: fallback copies run inline
};

class CaptureLoop {
 public:
  CaptureLoop(CaptureArgs args, LoopOptions options = {});
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // Before the first pass: settings, timers, the encode thread.
  qm::Result<void> start();
  // One pass; false once the stop flag was seen and the loop has ended.
  bool pass();

  // The encode side, for a caller that runs no encode thread.
  std::shared_ptr<PictureSlot> picture_slot() const;
  std::shared_ptr<ThreadQueue<EncodeResult>> results() const;

  // What the loop is doing, for tests and reports.
  bool has_device() const;
  bool gdi_only() const;
  bool gpu_scaler() const;
  bool cpu_scale() const;
  std::uint32_t level() const;
  std::uint64_t unchanged_skipped() const;
  // CPU pictures copied once more at their own size to be handed over.
  std::uint64_t same_size_copies() const;
  // What the next picture report sums: copy and scale times, and scalings.
  struct WorkTimes {
    Nanos copy{0}, scale{0};
    std::uint64_t scalings = 0;
  };
  WorkTimes work_times() const;
  std::uint64_t replaced() const;
  bool gdi_mark() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_;
};

// The loop's body until the stop flag is set; an error only when the encode
// thread cannot start.
qm::Result<void> run(CaptureArgs args);

}  // namespace capture
