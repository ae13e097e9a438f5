#include "src/public_mode/startup/core.hpp"

#include <csignal>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/console.hpp"

namespace public_mode {

qm::Result<void> main() {
  platform::set_console_title(u"Quillmere");
  platform::set_dpi_awareness_v2();
  QM_TRY(auto rt, qm::Runtime::create());
  auto result = rt->block_on(run());
  rt->shutdown();
  rt.reset();
  return result;
}

// run() is the start-up sequence, in startup.cpp.

}  // namespace public_mode
