#include "src/public_mode/session.hpp"

namespace public_mode {

qm::Task<void> session_task(ViewerSessionArgs args) {
  while (auto text = co_await args.signals_in.recv()) {
    // A session without media has nothing to answer with.
    (void)text;
  }
  // Dropping args.signals_out here ends the viewer's signal task.
  co_return;
}

}  // namespace public_mode
