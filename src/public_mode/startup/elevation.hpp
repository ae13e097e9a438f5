#pragma once
// What the start-up uses of start-as-administrator and the self-updater.
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"

namespace public_mode {

struct AppState;

// Deletes ".quillmere-update.exe" beside the program; every failure is
// ignored.
void remove_leftover_update();

// Body of the status thread the main routine starts once.
void admin_start_status(bool admin_start, std::vector<std::string> admin_moved, std::shared_ptr<AppState> state);

// The self-updater, detached for the life of the process.
qm::Task<void> update_task(std::shared_ptr<AppState> state);

}  // namespace public_mode
