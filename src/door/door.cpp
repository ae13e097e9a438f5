#include "src/door/door.hpp"

#include "base/log.hpp"
#include "src/public_mode/app_state.hpp"

namespace door {

qm::Task<void> start(std::shared_ptr<public_mode::AppState> state) {
  bool on = public_mode::lock_saved(*state)->agent;
  if (!on) qm::out_line("Programs on this computer are off.");
  co_return;
}

}  // namespace door
