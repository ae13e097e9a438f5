#pragma once
// The program door: the local HTTP JSON API for agent programs.
#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.hpp"

namespace door {

// The running door as the application state keeps it.
struct DoorHandle {
  std::shared_ptr<void> stop;
  std::string token;
  std::uint16_t port = 0;
};

// Starts the door when the settings allow programs on this computer, else
// logs "Programs on this computer are off.". Its problems never stop the
// start-up.
qm::Task<void> start(bool programs_allowed);

}  // namespace door
