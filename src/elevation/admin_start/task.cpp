#include "src/elevation/admin_start/task.hpp"

#include "src/elevation/admin_start/account.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "base/text.hpp"
#include "platform/token.hpp"
#include "platform/unicode.hpp"

namespace admin_start {
namespace {

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qm::ascii_lower(a) == qm::ascii_lower(b);
}

std::string clean_account(std::string_view account) {
  std::string out;
  auto u = qm::utf8_to_utf16(account);
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    std::size_t len = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      len = 2;
    }
    bool keep = c == '$' || c == '-' || c == '.' || c == '_' ||
                (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9')
                          : platform::is_alphabetic_or_number(c));
    if (keep)
      out += qm::utf16_to_utf8(u.substr(i, len));
    else
      out += '_';
    i += len - 1;
  }
  return out;
}

}  // namespace

std::string task_name(std::string_view account) {
  return "Quillmere start as admin - " + clean_account(account) + " - " + user_key(account);
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_unescape(std::string_view s) {
  std::string out(s);
  auto all = [&](std::string_view from, std::string_view to) {
    std::string r;
    std::size_t at = 0;
    for (;;) {
      auto i = out.find(from, at);
      if (i == std::string::npos) break;
      r.append(out, at, i - at);
      r += to;
      at = i + from.size();
    }
    r.append(out, at);
    out = std::move(r);
  };
  all("&quot;", "\"");
  all("&apos;", "'");
  all("&lt;", "<");
  all("&gt;", ">");
  all("&amp;", "&");
  return out;
}

std::optional<std::string> between_tags(std::string_view text, std::string_view open, std::string_view close) {
  auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a, b - a));
}

std::string task_xml(std::string_view account, std::string_view program) {
  std::string a = xml_escape(account);
  std::string quoted = "\"";
  quoted += program;
  quoted += '"';
  std::string c = xml_escape(quoted);
  std::string w = xml_escape(parent_folder(program));
  std::string x;
  auto line = [&](std::string_view l) {
    x += l;
    x += '\n';
  };
  line("<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
  line("<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">");
  line("<RegistrationInfo>");
  line("<Description>Starts Quillmere when you sign in, with administrator rights. Turn it off on the Quillmere "
       "settings page.</Description>");
  line("</RegistrationInfo>");
  line("<Triggers>");
  line("<LogonTrigger>");
  line("<Enabled>true</Enabled>");
  line("<UserId>" + a + "</UserId>");
  line("<Delay>PT10S</Delay>");
  line("</LogonTrigger>");
  line("</Triggers>");
  line("<Principals>");
  line("<Principal id=\"Author\">");
  line("<UserId>" + a + "</UserId>");
  line("<LogonType>InteractiveToken</LogonType>");
  line("<RunLevel>HighestAvailable</RunLevel>");
  line("</Principal>");
  line("</Principals>");
  line("<Settings>");
  line("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>");
  line("<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
  line("<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>");
  line("<AllowHardTerminate>true</AllowHardTerminate>");
  line("<StartWhenAvailable>false</StartWhenAvailable>");
  line("<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>");
  line("<AllowStartOnDemand>true</AllowStartOnDemand>");
  line("<Enabled>true</Enabled>");
  line("<Hidden>false</Hidden>");
  line("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>");
  line("<Priority>7</Priority>");
  line("</Settings>");
  line("<Actions Context=\"Author\">");
  line("<Exec>");
  line("<Command>" + c + "</Command>");
  if (!w.empty()) line("      <WorkingDirectory>" + w + "</WorkingDirectory>");
  line("</Exec>");
  line("</Actions>");
  line("</Task>");
  return x;
}

std::string task_xml_bytes(std::string_view xml) {
  std::string out("\xFF\xFE", 2);
  for (char16_t u : qm::utf8_to_utf16(xml)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::optional<TaskFacts> parse_task_xml(std::string_view xml) {
  if (xml.size() > kMaxTaskXml) return std::nullopt;
  auto command = between_tags(xml, "<Command>", "</Command>");
  if (!command) return std::nullopt;
  TaskFacts f;
  f.command = xml_unescape(qm::trim(*command));
  if (auto principals = between_tags(xml, "<Principals>", "</Principals>"))
    if (auto user = between_tags(*principals, "<UserId>", "</UserId>")) f.user_id = xml_unescape(qm::trim(*user));
  f.highest_run_level = xml.find("<RunLevel>HighestAvailable</RunLevel>") != std::string_view::npos;
  f.logon_trigger = xml.find("<LogonTrigger>") != std::string_view::npos;
  if (auto settings = between_tags(xml, "<Settings>", "</Settings>"))
    f.disabled = settings->find("<Enabled>false</Enabled>") != std::string::npos;
  if (auto args = between_tags(xml, "<Arguments>", "</Arguments>")) f.has_arguments = !qm::trim(*args).empty();
  return f;
}

bool task_user_matches_sid(std::string_view task_user, std::string_view account,
                           const std::optional<std::string>& account_sid) {
  auto u = qm::trim(task_user);
  if (u.empty()) return false;
  if (u.size() >= 4 && u.starts_with("S-1-")) return account_sid && u == *account_sid;
  return ascii_equal_fold(u, qm::trim(account));
}

bool task_user_matches(std::string_view task_user, std::string_view account) {
  // A security identifier is compared with the account's own, which this
  // process knows only for the account it runs as.
  std::optional<std::string> sid;
  auto me = current_user();
  if (me && ascii_equal_fold(*me, qm::trim(account))) sid = platform::token_user_sid();
  return task_user_matches_sid(task_user, account, sid);
}

bool task_matches(const ToolOutput& out, std::string_view program) {
  if (out.code != 0) return false;
  auto f = parse_task_xml(out.text);
  return f && f->highest_run_level && same_path(command_program(f->command), program) && f->logon_trigger &&
         !f->disabled && !f->has_arguments;
}

TaskPresence task_exists(std::string_view name) {
  auto out = run_tool("schtasks", owned_args({"/Query", "/FO", "CSV", "/NH"}));
  if (out.code != 0) return TaskPresence::CannotTell;
  std::string_view text = out.text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = qm::trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with('"')) continue;
    auto end = line.find('"', 1);
    if (end == std::string_view::npos) continue;
    auto field = line.substr(1, end - 1);
    while (field.starts_with('\\')) field.remove_prefix(1);
    if (ascii_equal_fold(field, name)) return TaskPresence::Present;
  }
  return TaskPresence::Missing;
}

TaskState query_task_for(std::string_view account, std::string_view program) {
  auto name = task_name(account);
  auto out = run_tool("schtasks", owned_args({"/Query", "/TN", name, "/XML"}));
  if (out.code != 0)
    return {task_exists(name) == TaskPresence::Missing ? TaskState::Missing : TaskState::CannotTell, {}};
  auto f = parse_task_xml(out.text);
  if (!f) return {TaskState::CannotTell, {}};
  if (!f->highest_run_level) return {TaskState::NotAdministrator, {}};
  auto starts = command_program(f->command);
  if (!same_path(starts, program)) return {TaskState::OtherProgram, starts};
  if (f->disabled || f->has_arguments || !f->logon_trigger) return {TaskState::Changed, {}};
  if (qm::trim(account).empty() || !f->user_id || task_user_matches(*f->user_id, account))
    return {TaskState::Matches, {}};
  return {TaskState::Changed, {}};
}

TaskState query_task(std::string_view account) { return query_task_for(account, program_path()); }

qm::Result<void> delete_task(std::string_view account) {
  if (!platform::ELEVATED) return qm::fail("administrator rights are needed to remove the task");
  auto name = task_name(account);
  auto out = run_tool("schtasks", owned_args({"/Delete", "/TN", name, "/F"}));
  if (out.code == 0) return qm::ok();
  if (task_exists(name) == TaskPresence::Missing) return qm::ok();
  return qm::fail("Task Scheduler said no (code " + std::to_string(out.code) + ")");
}

}  // namespace admin_start
