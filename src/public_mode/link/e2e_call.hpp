#pragma once
// End-to-end encrypted website calls: opened, tested, run as a control call
// and answered sealed.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/public_mode/link/control.hpp"

namespace public_mode {

// An "e2e" message: opened, tested and answered sealed.
qm::Task<std::string> e2e_reply(qm::Clock::Mono received, nlohmann::json msg, std::shared_ptr<AppState> app, NeighboursPtr nb);
qm::Task<void> e2e_call(qm::Clock::Mono received, nlohmann::json msg, std::shared_ptr<AppState> app, NeighboursPtr nb,
                        Sender<std::string> site_texts, FlightSlot slot);

}  // namespace public_mode
