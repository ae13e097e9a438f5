#include "src/public_mode/link/session.hpp"

namespace public_mode {

qm::Task<void> session_task(ViewerSessionArgs args) {
  for (;;) {
    auto text = co_await args.signals_in.recv();
    if (!text) break;
    // A session without media has nothing to answer with.
  }
  // Dropping args.signals_out here ends the viewer's signal task.
  co_return;
}

}  // namespace public_mode
