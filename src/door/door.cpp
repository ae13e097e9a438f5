#include "src/door/door.hpp"

#include "base/log.hpp"

namespace door {

qm::Task<std::optional<DoorHandle>> start(bool programs_allowed) {
  if (!programs_allowed) qm::out_line("Programs on this computer are off.");
  co_return std::nullopt;
}

}  // namespace door
