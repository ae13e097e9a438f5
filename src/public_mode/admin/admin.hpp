#pragma once
// Start as administrator and the self-updater as the rest of the host sees
// them: the texts the local page shows, the page's switch, the status thread
// of the start-up, and the updater task over the shared state.
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "src/public_mode/store/private_files.hpp"

namespace public_mode {

struct AppState;

// The start-as-administrator note, the administrator notice of an elevated
// start, and the program-location warning; each under its own lock.
extern LockedText ADMIN_NOTE;
extern LockedText ADMIN_NOTICE;
extern LockedText REPLACE_WARNING;

void set_admin_note(std::string text);
// A warning is kept as it stands; clean clears it; cannot tell keeps a
// sentence of its own.
void set_replace_warning(const admin_start::AuditResult& audit);
// What the page's status part shows: the note, then the notice, joined by a
// blank when both are there.
std::string admin_status_text();

// The settings form's administrator section ("adminform" = "1"): runs the
// status and switch jobs on the blocking pool, stores the outcome in the
// settings and gives the sentence for the page (empty when nothing ran).
qm::Task<std::string> page_admin_switch(std::shared_ptr<AppState> state, bool want_on);

// Body of the status thread the main routine starts once.
void admin_start_status(bool admin_start, std::vector<std::string> admin_moved, std::shared_ptr<AppState> state);

// The self-updater over the shared state, detached for the life of the
// process.
qm::Task<void> update_task(std::shared_ptr<AppState> state);

}  // namespace public_mode
