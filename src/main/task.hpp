#pragma once
// Task mode: one administrator step for one account, then an exit code.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/elevation/admin_start/approval.hpp"
#include "base/result.hpp"

namespace main {

// Exit codes of task mode.
enum TaskExit : int { kDone = 0, kUsage = 2, kNotElevated = 3, kStepFailed = 4, kLocation = 5, kWrongUser = 6 };

// What the step needs of the administrator code; real_task_deps() is the
// real one, tests steer their own.
struct TaskDeps {
  std::function<bool()> elevated;
  std::function<bool(std::string_view)> user_matches;
  std::function<std::optional<std::string>()> current_account;
  std::function<std::string()> program_path;
  std::function<qm::Result<void>(std::string_view)> check_local_fixed_drive;
  std::function<bool(std::string_view)> location_is_clean;
  std::function<qm::Result<void>(std::string_view, admin_start::AdminLimits)> enable;
  std::function<qm::Result<void>(std::string_view, admin_start::AdminLimits)> approve;
  std::function<qm::Result<void>(std::string_view)> disable;
};
TaskDeps real_task_deps();

// The arguments (without the program's name) ask for task mode.
bool wants_task_mode(const std::vector<std::u16string>& args);
int run_task(const std::vector<std::u16string>& args, const TaskDeps& deps);

}  // namespace main
