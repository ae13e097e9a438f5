#pragma once
// The account's start-as-administrator task: its name, its document, how
// Task Scheduler is asked about it, and how it is removed.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/elevation/admin_start/tools.hpp"

namespace admin_start {

// "Quillmere start as admin - " + the account with every character other
// than letters, numbers and "$-._" as "_" + " - " + the account's user key.
std::string task_name(std::string_view account);
// The task document: a logon trigger and a principal for the account, the
// highest run level, and the program (quoted, no arguments) as its action.
std::string task_xml(std::string_view account, std::string_view program);
// The document as Task Scheduler takes it: UTF-16 little-endian after FF FE.
std::string task_xml_bytes(std::string_view xml);

std::string xml_escape(std::string_view s);
std::string xml_unescape(std::string_view s);
std::optional<std::string> between_tags(std::string_view text, std::string_view open, std::string_view close);

struct TaskFacts {
  std::string command;
  std::optional<std::string> user_id;
  bool highest_run_level = false;
  bool logon_trigger = false;
  bool disabled = false;
  bool has_arguments = false;
};
// Texts longer than this are not read as a task.
inline constexpr std::size_t kMaxTaskXml = 1u << 20;
std::optional<TaskFacts> parse_task_xml(std::string_view xml);

// The task's principal names this account: the same account ignoring ASCII
// case, or the account's own security identifier. An empty principal or
// another account's identifier does not.
bool task_user_matches(std::string_view task_user, std::string_view account);
bool task_user_matches_sid(std::string_view task_user, std::string_view account,
                           const std::optional<std::string>& account_sid);

// The read-one-task output is a task at the highest run level, with a logon
// trigger, enabled, without arguments, that starts `program`.
bool task_matches(const ToolOutput& out, std::string_view program);

struct TaskState {
  enum Kind { Missing, Matches, OtherProgram, NotAdministrator, Changed, CannotTell } kind = CannotTell;
  std::string program;  // what the task starts, for OtherProgram
};
TaskState query_task(std::string_view account);
TaskState query_task_for(std::string_view account, std::string_view program);

enum class TaskPresence { Present, Missing, CannotTell };
TaskPresence task_exists(std::string_view name);

qm::Result<void> delete_task(std::string_view account);

}  // namespace admin_start
