#pragma once
// The stream of one program window: the rule that decides which windows are
// program windows, and the thread that captures, encodes and hands over the
// window's frames at a fixed rate.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "src/capture/encode_thread.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/loop.hpp"

namespace programs {

using WindowId = platform::capture::WindowId;

struct ProgramWindow {
  std::string title;  // at most 80 characters
  WindowId window = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t pid = 0;
  bool minimized = false;
};

// The enumeration callback: appends the window when it qualifies; false
// stops the enumeration (the list is full at 40).
bool collect_window(WindowId w, std::vector<ProgramWindow>& list);
// Every top-level window through collect_window, at most 40.
std::vector<ProgramWindow> list_windows();
bool is_listed_window(WindowId w);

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
};

void window_stream_thread(WindowStreamArgs a);

}  // namespace programs
