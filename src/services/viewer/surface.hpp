#pragma once
// A viewer's second streams (slot 1 one monitor, slot 2 one program window)
// and the picture in focus: the "surface" and "focus" messages and what they
// change. The session owns the streams; it hands them in as SurfaceStreams.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/capture.hpp"

namespace services {

struct SurfaceFocus {
  std::uint8_t slot = 0;
};
struct SurfaceMonitor {
  std::uint64_t n = 0;
};
struct SurfaceWindow {
  std::int64_t id = 0;
};
struct SurfaceOff {
  std::uint8_t slot = 1;
};
using SurfaceRequest = std::variant<std::monostate, SurfaceFocus, SurfaceMonitor, SurfaceWindow, SurfaceOff>;

SurfaceRequest parse_surface_request(std::string_view text);

// The session's streams as this service drives them.
class SurfaceStreams {
 public:
  virtual ~SurfaceStreams() = default;
  virtual bool closed() const = 0;
  // Stops the slot's stream and waits for its thread (2 the window slot,
  // any other value the monitor slot).
  virtual void stop(int slot) = 0;
  // Whether the slot holds a stop flag: its stream was started and not stopped.
  virtual bool running(int slot) = 0;
  // Starts the capture thread with a fresh stop flag and a key frame first,
  // and stores both into the slot.
  virtual void start_monitor(std::uint64_t n) = 0;
  virtual void start_window(platform::capture::WindowId w) = 0;
  virtual std::atomic<std::uint8_t>& focus() = 0;
  // The window of the last window stream started.
  virtual std::atomic<platform::capture::WindowId>& window() = 0;
};

void apply_surface_request(SurfaceStreams& s, const SurfaceRequest& r);

}  // namespace services
