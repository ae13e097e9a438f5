#include <thread>

#include "src/capture/frames.hpp"

namespace capture {

void capture_thread_main(CaptureArgs args) {
  while (!args.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  args.stop->store(true);
}

void screen_thread_main(CaptureArgs args) {
  while (!args.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace capture
