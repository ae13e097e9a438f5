#pragma once
// What the local page and the start-up ask of start as administrator: the
// page's status and switch jobs, and the one look the status thread takes.
#include <string>
#include <vector>

#include "src/elevation/admin_start/approval.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "src/elevation/admin_start/task.hpp"

namespace admin_start {

struct SwitchInput {
  std::vector<std::string> moved;  // admin_moved of the settings
  AdminLimits limits;              // the four approvable settings now
  bool want_on = false;            // the box "adminstart" came ticked
  bool was_on = false;             // admin_start of the settings
};

struct SwitchOutcome {
  bool failed = false;
  std::string text;                // for the page and the log
  std::vector<std::string> moved;  // the new admin_moved, failed or not
  AuditResult audit;               // the program location, after the run
};

// The account's task is in place and unchanged.
bool status_job();
// Turns start as administrator on or off (blocking; up to two elevation
// prompts of 120 s each).
SwitchOutcome switch_job(SwitchInput in);

// The note the page shows about the task, for its state.
std::string admin_note(const TaskState& state, bool elevated, bool program_exists);

struct StatusLook {
  AuditResult audit;
  bool touched_note = false;  // false: start as administrator is off
  std::string note;
  std::vector<std::string> moved;
};
// The status thread's look at start: the audit always, and with start as
// administrator on the task's note (turning plain autostarts off again when
// the task matches).
StatusLook status_look(bool admin_start_on, std::vector<std::string> moved);

}  // namespace admin_start
