#pragma once
// The program door: the local HTTP JSON API for agent programs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"

namespace door {

// The running door; start-up holds it, and dropping it stops the door.
struct DoorHandle {
  std::shared_ptr<void> stop;
  std::string token;
  std::uint16_t port = 0;
};

// Starts the door when the settings allow programs on this computer, else
// logs "Programs on this computer are off.". Its problems never stop the
// start-up; nothing when no door runs.
qm::Task<std::optional<DoorHandle>> start(bool programs_allowed);

}  // namespace door
