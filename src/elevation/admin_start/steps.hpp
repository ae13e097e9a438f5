#pragma once
// The administrator steps that make and remove the start-as-administrator
// task, and the launcher that runs a step in place or in an elevated copy.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/elevation/admin_start/approval.hpp"
#include "src/elevation/admin_start/tools.hpp"

namespace admin_start {

// Approves the limits, then registers the account's task for this program
// and reads it back.
qm::Result<void> enable(std::string_view account, AdminLimits limits);
// Deletes the account's task and its approval file.
qm::Result<void> disable(std::string_view account);
// Hands the task document to Task Scheduler through a temporary file that
// no one else can change while it reads it; code -1 for a file problem.
ToolOutput register_task(std::string_view account, std::string_view program);

// The elevated copy has this long to be approved and to finish its step.
inline constexpr int kStepWaitMs = 120000;

// The parameters of the elevated copy for a step.
std::u16string step_parameters(std::string_view account, std::string_view mode,
                               const std::optional<AdminLimits>& limits);
// What the page shows for the elevated copy's exit code; none for success.
std::optional<std::string> step_exit_text(int code);
// Runs "enable", "approve" or "disable" for the account: in place in an
// elevated copy, else in a second copy started through the elevation prompt.
// None when the step was done, else the text for the page.
std::optional<std::string> run_admin_step(std::string_view account, std::string_view mode,
                                          const std::optional<AdminLimits>& limits);

}  // namespace admin_start
