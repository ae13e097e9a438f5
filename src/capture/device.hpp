#pragma once
// The graphics device of a monitor's adapter, shared through a process-wide
// cache, and the Desktop Duplication opened on the monitor's output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/capture.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/screens.hpp"

namespace capture {

struct GpuScaler;

// DEVICE_SERIAL: the next device's serial (the first device gets 1).
inline std::atomic<std::uint64_t> DEVICE_SERIAL{1};

struct MonitorCapture {
  screens::Screen screen;
  std::vector<std::uint8_t> spare;  // the turned picture's other buffer
  std::shared_ptr<GpuScaler> scaler;
  std::shared_ptr<platform::capture::Device> device;
  std::shared_ptr<platform::capture::Duplication> duplication;
  DeviceHandle handle;
  std::shared_ptr<platform::capture::Texture> staging;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t frame_width = 1, frame_height = 1;  // the size duplication delivers
  std::uint32_t rotation = 0;                       // degrees
  bool cpu_scale = false;
  // The capture loop's own bookkeeping.
  Nanos last_copy{0};
  std::uint32_t failures = 0;  // consecutive unlisted acquire failures
  bool held_newest = false;    // the held texture has a frame the CPU picture lacks
  bool protected_masked = false;
  std::shared_ptr<platform::capture::Texture> held;
};

// Opens the screen's output for Desktop Duplication on its adapter's device,
// making the device when the cache has none (or a removed one).
qm::Result<MonitorCapture> open_device(const screens::Screen& s);
// Drops the adapter's cached device.
void forget_device(std::uint32_t adapter);
// The number of cached devices (for tests and reports).
std::size_t cached_devices();

// Reads a captured texture into `out` (replaced in place) through the
// capture's staging texture, undoing the monitor's turn.
qm::Result<void> read_staging(MonitorCapture& mc, platform::capture::Texture& tex, std::vector<std::uint8_t>& out);

// Turns a W x H BGRA picture upright for a monitor turned by `rotation`.
void unturn(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::uint32_t rotation,
            std::vector<std::uint8_t>& dst);

// QUILLMERE_CPU_SCALE is exactly "1": scale on the processor.
bool cpu_scale_env();

}  // namespace capture
