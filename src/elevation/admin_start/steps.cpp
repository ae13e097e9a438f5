#include "src/elevation/admin_start/steps.hpp"

#include <chrono>

#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/task.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/program_file.hpp"
#include "platform/runas.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"
#include "platform/writers.hpp"

namespace admin_start {
namespace {

std::filesystem::path task_file_folder() {
  if (auto folder = approval_folder()) {
    std::error_code ec;
    if (!folder->empty() && !is_link(*folder) &&
        std::filesystem::is_directory(std::filesystem::symlink_status(*folder, ec)) && platform::only_admins_can_change(*folder))
      return *folder;
  }
  if (auto windows = platform::windows_folder()) return platform::to_path(*windows + "\\Temp");
  return platform::to_path("C:\\Windows\\Temp");
}

std::string stamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count() < 0 ? 0 : ns.count());
}

}  // namespace

ToolOutput register_task(std::string_view account, std::string_view program) {
  auto name = task_name(account);
  std::string bytes = task_xml_bytes(task_xml(account, program));
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto file = task_file_folder() / ("quillmere-task-" + std::to_string(platform::process_id()) + "-" + stamp() + ".xml");
  if (auto e = platform::write_new_file(file, view)) return {"the task file could not be written: " + *e, -1};
  ToolOutput out;
  {
    // Held, shared for reading only, until Task Scheduler has read it.
    auto held = platform::hold_for_reading(file);
    auto back = held ? held->read_all() : std::nullopt;
    if (!held || !back || *back != qm::Bytes(view.begin(), view.end())) {
      out = {"the task file changed before Task Scheduler read it", -1};
    } else {
      out = run_tool("schtasks", owned_args({"/Create", "/TN", name, "/XML", platform::path_text(file), "/F"}));
    }
  }
  platform::delete_file(file);
  return out;
}

qm::Result<void> enable(std::string_view account, AdminLimits limits) {
  if (!platform::ELEVATED) return qm::fail("administrator rights are needed to make the task");
  QM_TRY_VOID(approve(account, limits));
  std::string program = program_path();
  QM_TRY_VOID(check_local_fixed_drive(program));
  auto made = register_task(account, program);
  if (made.code != 0) return qm::fail("Task Scheduler said no (code " + std::to_string(made.code) + ")");
  auto back = run_tool("schtasks", owned_args({"/Query", "/TN", task_name(account), "/XML"}));
  if (!task_matches(back, program)) {
    (void)delete_task(account);
    return qm::fail("the task Windows made is not the one that was asked for");
  }
  return qm::ok();
}

qm::Result<void> disable(std::string_view account) {
  QM_TRY_VOID(delete_task(account));
  if (auto where = approval_file_path(account)) remove_unless_link(where->file);
  return qm::ok();
}

std::u16string step_parameters(std::string_view account, std::string_view mode,
                               const std::optional<AdminLimits>& limits) {
  // The account never holds a quote (the account rules refuse one).
  std::string p = "--admin-task " + std::string(mode) + " --user \"" + std::string(account) + "\"";
  if ((mode == "enable" || mode == "approve") && limits) {
    p += " --limits ";
    for (bool b : {limits->agent, limits->website_api, limits->allow_plain, limits->ask_view}) p += b ? '1' : '0';
  }
  return qm::utf8_to_utf16(p);
}

std::optional<std::string> step_exit_text(int code) {
  if (code == 0) return std::nullopt;
  if (code == 5) return "The program must be a file on a local drive to start with Windows.";
  if (code == 6)
    return "Windows asked for another account's permission. Use the Windows account you are signed in as, then try "
           "again. Nothing was changed.";
  return "The administrator step did not finish (code " + std::to_string(code) + ").";
}

std::optional<std::string> run_admin_step(std::string_view account, std::string_view mode,
                                          const std::optional<AdminLimits>& limits) {
  if (platform::ELEVATED) {
    qm::Result<void> r;
    if (mode == "enable")
      r = enable(account, limits.value_or(STRICT_LIMITS));
    else if (mode == "approve")
      r = approve(account, limits.value_or(STRICT_LIMITS));
    else
      r = disable(account);
    if (r) return std::nullopt;
    return r.error().text;
  }
  auto failed = [](std::string reason) { return "Windows could not start the administrator step (" + reason + ")."; };
  auto run = platform::run_elevated(program_path(), step_parameters(account, mode, limits),
                                    std::chrono::milliseconds(kStepWaitMs));
  switch (run.kind) {
    case platform::ElevatedRun::declined: return "Windows asked for permission and it was declined. Nothing was changed.";
    case platform::ElevatedRun::start_failed: return failed(run.message);
    case platform::ElevatedRun::no_process: return failed("no process");
    case platform::ElevatedRun::timed_out: return failed("the prompt was not answered in time");
    case platform::ElevatedRun::no_exit_code: return failed("no exit code");
    case platform::ElevatedRun::ended: break;
  }
  return step_exit_text(run.code);
}

}  // namespace admin_start
