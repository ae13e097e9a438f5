#include "base/log.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/loop.hpp"

namespace capture {

void capture_thread_main(CaptureArgs args) {
  auto stop = args.stop;
  args.main = true;
  auto r = run(std::move(args));
  if (!r) qm::err_line("Vell capture stopped: " + r.error().text);
  stop->store(true);
}

void screen_thread_main(CaptureArgs args) {
  args.main = false;
  (void)run(std::move(args));
}

}  // namespace capture
