#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/loop.hpp"

namespace capture {

void capture_thread_main(CaptureArgs args) {
#ifdef QM_TEST_HOOKS
  // Benchmarks tell this thread apart by its name: without a duplication
  // it copies and scales the screen itself.
  platform::desktop::name_this_thread(u"vell-capture");
#endif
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
