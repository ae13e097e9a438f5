#pragma once
// A stand-in for the main picture's capture loop in test builds: a short
// real H.264 clip made with OpenH264 when the producer starts (key frame
// first), sent at its frame rate to every active subscriber of the shared
// stream. A key-frame request starts the clip over from its key frame.
#include <atomic>
#include <cstdint>

#include "src/capture/frames.hpp"

namespace qm_test {

struct ProducerStats {
  std::atomic<std::uint64_t> starts{0};
  std::atomic<std::uint64_t> frames{0};
};

inline constexpr int PICTURE_WIDTH = 320, PICTURE_HEIGHT = 240, PICTURE_FPS = 30;

// The capture body to hand to peer::set_capture_body.
void canned_picture_main(capture::CaptureArgs args, ProducerStats& stats);

}  // namespace qm_test
