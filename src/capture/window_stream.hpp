#pragma once
// The stream of one program window: the thread that captures, encodes and
// hands over the window's frames at a fixed rate while the window stays in
// the viewers' window list.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "src/capture/encode_thread.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/loop.hpp"

namespace programs {

using WindowId = platform::capture::WindowId;

// WINDOW_NOTE: a window prints blank; 1 copied from the screen while in
// front, 2 behind other windows. The version moves after the fields.
struct WindowNote {
  std::atomic<std::uint64_t> window{0};
  std::atomic<std::uint8_t> reason{0};
  std::atomic<std::uint64_t> version{0};
};
inline WindowNote WINDOW_NOTE;

// The blank test: a 24 x 24 grid of samples all of the first pixel's colour.
bool prints_blank(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h);

struct WindowStreamArgs {
  WindowId window = 0;
  std::shared_ptr<capture::StopFlag> stop;
  std::shared_ptr<capture::ViewSettings> view;
  std::shared_ptr<capture::StreamRect> rect;
  std::shared_ptr<capture::KeyframeFlag> keyframe;
  std::shared_ptr<capture::FrameSlot> slot;
  std::shared_ptr<capture::FrameNotice> notice;
  capture::LoopClock* clock = nullptr;  // the machine's when none
  capture::EncoderOpener opener = capture::open_stream_encoder;
  capture::GenerationFn generation = nullptr;
  // The viewers' listed-window test; the thread ends at once without one.
  std::function<bool(WindowId)> listed;
};

void window_stream_thread(WindowStreamArgs a);

}  // namespace programs
