#pragma once
// The router mapping of the media port, as the main routine starts it.
#include <memory>

#include "base/asio.hpp"
#include "src/public_mode/link/neighbours.hpp"

namespace public_mode {

// Every 1,200 s renews the mapping the router port holds, for the life of the
// process.
qm::Task<void> renew_router_port_task(std::shared_ptr<RouterPort> port);

// The console control handler: removes the mapping held at that moment on
// Ctrl-C, close, log-off and shut-down.
bool console_ctrl_handler(unsigned event);

}  // namespace public_mode
