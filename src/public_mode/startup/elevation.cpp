#include "src/public_mode/startup/elevation.hpp"

#include "src/admin_start/paths.hpp"
#include "platform/files.hpp"
#include "src/public_mode/state/app_state.hpp"

namespace public_mode {

void remove_leftover_update() {
  std::string program = admin_start::program_path();
  if (program.empty()) return;
  auto folder = platform::to_path(program).parent_path();
  if (folder.empty()) return;
  platform::delete_file(folder / ".quillmere-update.exe");
}

void admin_start_status(bool, std::vector<std::string>, std::shared_ptr<AppState>) {}

qm::Task<void> update_task(std::shared_ptr<AppState>) { co_return; }

}  // namespace public_mode
