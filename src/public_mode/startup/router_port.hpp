#pragma once
// The router mapping of the media port, as the main routine starts it.
#include <memory>

#include "base/asio.hpp"

namespace public_mode {

struct AppState;

// Every 1,200 s renews the mapping held in the state, for the life of the
// process.
qm::Task<void> renew_router_port_task(std::shared_ptr<AppState> state);

// The console control handler: removes the mapping held at that moment on
// Ctrl-C, close, log-off and shut-down.
bool console_ctrl_handler(unsigned event);

}  // namespace public_mode
