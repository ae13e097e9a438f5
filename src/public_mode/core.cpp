#include "src/public_mode/core.hpp"

#include <csignal>

#include "src/base/clock.hpp"
#include "src/base/log.hpp"
#include "src/base/runtime.hpp"
#include "src/platform/console.hpp"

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

qm::Task<qm::Result<void>> run() {
  STARTED_MS = qm::real_clock().wall_ms();
  auto ex = co_await qm::asio::this_coro::executor;
  // Listening before the banner: whoever waits for the banner may press Ctrl-C.
  qm::asio::signal_set signals(ex, SIGINT, SIGTERM);
  qm::out_line("Quillmere build 93");
  co_await signals.async_wait(qm::asio::as_tuple(qm::asio::use_awaitable));
  co_return qm::ok();
}

}  // namespace public_mode
