#include "src/elevation/admin_start/jobs.hpp"

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/autostart.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/steps.hpp"

namespace admin_start {
namespace {

const char* const kNoAccount = "The Windows account name could not be read.";

std::string count_clause(int n, std::string_view middle, std::string_view tail_one, std::string_view tail_many) {
  if (n <= 0) return {};
  return " " + std::to_string(n) + std::string(middle) + (n == 1 ? "entry" : "entries") + " " +
         std::string(n == 1 ? tail_one : tail_many);
}

}  // namespace

bool status_job() {
  auto me = current_user();
  if (!me) return false;
  auto account = valid_account(*me);
  if (!account) return false;
  return query_task(*account).kind == TaskState::Matches;
}

SwitchOutcome switch_job(SwitchInput in) {
  SwitchOutcome out;
  out.moved = in.moved;
  auto finish = [&](bool failed, std::string text) {
    out.failed = failed;
    out.text = std::move(text);
    if (failed) out.moved = in.moved;
    out.audit = program_write_warning(program_path());
    return out;
  };
  auto me = current_user();
  auto account = me ? valid_account(*me) : std::nullopt;
  if (!account) return finish(true, kNoAccount);
  auto first = query_task(*account).kind;

  std::string main_text;
  if (in.want_on) {
    if (first != TaskState::Matches) {
      if (!program_write_warning(program_path()).is_clean())
        return finish(true,
                      "To start as administrator, Quillmere must be in a folder only administrators can change. Move "
                      "it to C:\\Program Files\\Quillmere and start it from there.");
      if (auto err = run_admin_step(*account, "enable", in.limits)) {
        if (query_task(*account).kind != TaskState::Matches) return finish(true, *err);
      }
    }
    auto now = query_task(*account).kind;
    const char* const kDifferent = "The task was made, but Windows shows it differently than expected. Try again.";
    if (now == TaskState::Changed) {
      auto again = run_tool("schtasks", owned_args({"/Query", "/TN", task_name(*account), "/XML"}));
      if (!task_matches(again, program_path())) return finish(true, kDifferent);
    } else if (now != TaskState::Matches && now != TaskState::CannotTell) {
      return finish(true, kDifferent);
    }
    int n = turn_off_plain_autostarts(out.moved);
    main_text = "Start with Windows as administrator is on. Windows asked once; later sign-ins start Quillmere with no "
                "prompt.";
    main_text += count_clause(n, " other start-with-Windows ", "for this program was turned off so it does not start twice.",
                              "for this program were turned off so it does not start twice.");
  } else {
    if (in.was_on || first != TaskState::Missing) {
      if (auto err = run_admin_step(*account, "disable", std::nullopt)) {
        if (in.was_on || query_task(*account).kind != TaskState::Missing) return finish(true, *err);
      }
      if (query_task(*account).kind == TaskState::Matches) return finish(true, "The task is still there. Try again.");
    }
    int n = put_back_plain_autostarts(out.moved);
    main_text = "Start with Windows as administrator is off. The task was removed.";
    main_text += count_clause(n, " start-with-Windows ", "that were turned off earlier was put back.",
                              "that were turned off earlier were put back.");
  }

  std::optional<std::string> approval_failure, approval_text;
  if (in.want_on) {
    auto again = current_user();
    if (!again) {
      approval_failure = kNoAccount;
    } else if (auto valid = valid_account(*again); valid && !platform::ELEVATED) {
      auto approved = read_approval(*valid).value_or(STRICT_LIMITS);
      if (!limit_to_approval(in.limits, approved).labels.empty()) {
        if (auto err = run_admin_step(*valid, "approve", in.limits))
          approval_failure = *err;
        else
          approval_text = "Windows asked once to approve these settings for administrator starts.";
      }
    }
  }
  if (approval_failure)
    return finish(false, main_text + " The new settings were not approved for administrator starts (" +
                             *approval_failure +
                             "); an administrator start leaves them off until you Save again and answer the Windows "
                             "prompt.");
  if (approval_text) return finish(false, main_text + " " + *approval_text);
  return finish(false, main_text);
}

std::string admin_note(const TaskState& state, bool elevated, bool program_exists) {
  const std::string label = elevated ? "Save this page (no prompt: this copy already runs as administrator)"
                                     : "Save this page (Windows asks once)";
  switch (state.kind) {
    case TaskState::Missing:
    case TaskState::NotAdministrator:
      return "Start with Windows as administrator is on, but its task is missing. " + label + " to make it again.";
    case TaskState::Changed:
      return "Start with Windows as administrator is on, but its task was changed (disabled, for another account, or "
             "with extra settings). " +
             label + " to make it again.";
    case TaskState::OtherProgram:
      if (program_exists)
        return "The start-as-administrator task starts another copy of Quillmere. " + label + " to point it at this copy.";
      return "The start-as-administrator task points at a file that is gone (the program was moved or renamed). " +
             label + " to fix it.";
    case TaskState::Matches:
      if (elevated) return {};
      return "Start with Windows as administrator is on. This copy was started without administrator rights; it will "
             "have them from your next sign-in.";
    case TaskState::CannotTell: return {};
  }
  return {};
}

StatusLook status_look(bool admin_start_on, std::vector<std::string> moved) {
  StatusLook look;
  look.audit = program_write_warning(program_path());
  look.moved = std::move(moved);
  if (!admin_start_on) return look;
  look.touched_note = true;
  auto me = current_user();
  auto account = me ? valid_account(*me) : std::nullopt;
  if (!account) return look;
  auto state = query_task(*account);
  if (state.kind == TaskState::Matches) turn_off_plain_autostarts(look.moved);
  look.note = admin_note(state, platform::ELEVATED, state.kind == TaskState::OtherProgram && path_exists(state.program));
  return look;
}

}  // namespace admin_start
