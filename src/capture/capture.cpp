#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/loop.hpp"

namespace capture {

namespace {

// The main loops running now, by the records they were started with. The
// process runs one; a second one is written to the log with how it relates
// to the first (the same stream record, and the same stop flag), which tells
// which start went wrong.
struct MainLoops {
  struct Entry {
    const void* status;
    const void* stop;
  };
  std::mutex mu;
  std::vector<Entry> running;
};
MainLoops& main_loops() {
  static auto* m = new MainLoops;  // a capture thread may outlive static destruction
  return *m;
}

class MainLoopMark {
 public:
  explicit MainLoopMark(const CaptureArgs& a) : e_{a.status.get(), a.stop.get()} {
    auto& m = main_loops();
    std::lock_guard lk(m.mu);
    for (const auto& o : m.running)
      qm::err_line(std::string("Vell capture: a second main capture loop started while one runs (same stream record: ") +
                   (o.status == e_.status ? "yes" : "no") + ", same stop flag: " + (o.stop == e_.stop ? "yes" : "no") +
                   ")");
    m.running.push_back(e_);
  }
  ~MainLoopMark() {
    auto& m = main_loops();
    std::lock_guard lk(m.mu);
    auto it = std::find_if(m.running.begin(), m.running.end(),
                           [&](const MainLoops::Entry& o) { return o.status == e_.status && o.stop == e_.stop; });
    if (it != m.running.end()) m.running.erase(it);
  }
  MainLoopMark(const MainLoopMark&) = delete;
  MainLoopMark& operator=(const MainLoopMark&) = delete;

 private:
  MainLoops::Entry e_;
};

}  // namespace

void capture_thread_main(CaptureArgs args) {
#ifdef QM_TEST_HOOKS
  // Benchmarks tell this thread apart by its name: without a duplication
  // it copies and scales the screen itself.
  platform::desktop::name_this_thread(u"vell-capture");
#endif
  auto stop = args.stop;
  args.main = true;
  MainLoopMark mark(args);
  auto r = run(std::move(args));
  if (!r) qm::err_line("Vell capture stopped: " + r.error().text);
  stop->store(true);
}

void screen_thread_main(CaptureArgs args) {
  args.main = false;
  (void)run(std::move(args));
}

}  // namespace capture
