#include "src/public_mode/startup/router_port.hpp"

#include <chrono>


namespace public_mode {

qm::Task<void> renew_router_port_task(std::shared_ptr<RouterPort>) {
  auto ex = co_await qm::asio::this_coro::executor;
  qm::asio::steady_timer t(ex);
  for (;;) {
    t.expires_after(std::chrono::seconds(1200));
    co_await t.async_wait(qm::asio::use_awaitable);
  }
}

bool console_ctrl_handler(unsigned) { return false; }

}  // namespace public_mode
