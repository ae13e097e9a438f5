#include "src/elevation/admin_start/approval.hpp"

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/writers.hpp"
#include "platform/system.hpp"

namespace admin_start {
namespace {

constexpr const char* kFolderSddl = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr std::string_view kHeader = "quillmere-admin-guard 1";

const char* digit(bool b) { return b ? "1" : "0"; }

qm::Result<void> folder_state_ok(ApprovalFolderState s) {
  if (s == ApprovalFolderState::Link) return qm::fail("The approval folder is a link, so nothing was written.");
  if (s == ApprovalFolderState::NotLocked)
    return qm::fail("The approval folder is not locked to administrators, so nothing was written.");
  return qm::ok();
}

}  // namespace

std::optional<std::filesystem::path> approval_folder() {
  auto pd = platform::program_data_folder();
  if (!pd) return std::nullopt;
  return *pd / "Quillmere";
}

std::optional<ApprovalPaths> approval_file_path(std::string_view account) {
  auto folder = approval_folder();
  if (!folder) return std::nullopt;
  return ApprovalPaths{*folder, *folder / ("admin-guard-" + user_key(account) + ".json")};
}

ApprovalFolderState approval_folder_locked(const std::filesystem::path& p) {
  if (!platform::own_attributes_readable(p)) return ApprovalFolderState::Missing;
  if (platform::is_reparse_point(p)) return ApprovalFolderState::Link;
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
    return platform::only_admins_can_change(p) ? ApprovalFolderState::Locked : ApprovalFolderState::NotLocked;
  return ApprovalFolderState::NotLocked;
}

std::string approval_text(std::string_view account, AdminLimits l) {
  std::string s(kHeader);
  s += "\nuser=" + std::string(account) + "\nagent=" + digit(l.agent) + "\nwebsite_api=" + digit(l.website_api) +
       "\nallow_plain=" + digit(l.allow_plain) + "\nask_view=" + digit(l.ask_view) + "\n";
  return s;
}

std::optional<AdminLimits> parse_approval(std::string_view text, std::string_view account) {
  if (text.size() > MAX_APPROVAL_BYTES) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto i = text.find('\n');
    auto line = text.substr(0, i);
    if (i != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  if (lines.empty() || qm::trim(lines[0]) != kHeader) return std::nullopt;
  std::optional<std::string> user;
  // Each flag: none until a valid line sets it; an invalid value clears it.
  std::optional<bool> flags[4];
  static constexpr std::string_view names[4] = {"agent", "website_api", "allow_plain", "ask_view"};
  for (std::size_t n = 1; n < lines.size(); ++n) {
    auto line = qm::trim(lines[n]);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "user") {
      user = std::string(value);
      continue;
    }
    bool known = false;
    for (int k = 0; k < 4; ++k) {
      if (key != names[k]) continue;
      known = true;
      flags[k] = value == "1" ? std::optional<bool>(true) : value == "0" ? std::optional<bool>(false) : std::nullopt;
    }
    if (!known) return std::nullopt;
  }
  if (!user || user->size() != account.size() || qm::ascii_lower(*user) != qm::ascii_lower(account)) return std::nullopt;
  for (auto& f : flags)
    if (!f) return std::nullopt;
  return AdminLimits{*flags[0], *flags[1], *flags[2], *flags[3]};
}

std::optional<AdminLimits> read_approval_at(const ApprovalPaths& where, std::string_view account) {
  if (where.folder.empty() || is_link(where.folder) || is_link(where.file)) return std::nullopt;
  auto parent = where.file.parent_path();
  if (parent.empty() || is_link(parent) || is_link(where.file)) return std::nullopt;
  auto r = platform::read_self(where.file, MAX_APPROVAL_BYTES);
  if (r.status != platform::SelfOpen::ok) return std::nullopt;
  std::string text(r.data.begin(), r.data.end());
  if (!qm::is_valid_utf8(text)) return std::nullopt;
  auto limits = parse_approval(text, account);
  if (!limits) return std::nullopt;
  if (!platform::only_admins_can_change(where.file) || !platform::only_admins_can_change(where.folder))
    return std::nullopt;
  return limits;
}

std::optional<AdminLimits> read_approval(std::string_view account) {
  auto where = approval_file_path(account);
  if (!where) return std::nullopt;
  return read_approval_at(*where, account);
}

LimitResult limit_to_approval(AdminLimits cur, AdminLimits ok) {
  LimitResult r;
  r.settings = {cur.agent && ok.agent, cur.website_api && ok.website_api, cur.allow_plain && ok.allow_plain,
                cur.ask_view || ok.ask_view};
  if (cur.agent && !ok.agent) r.labels.push_back("Allow programs on this computer");
  if (cur.website_api && !ok.website_api) r.labels.push_back("Let bots control this computer through the website");
  if (cur.allow_plain && !ok.allow_plain) r.labels.push_back("older scripts without end-to-end encryption");
  if (!cur.ask_view && ok.ask_view) r.labels.push_back("Ask before a viewer connects (kept on)");
  return r;
}

qm::Result<void> approve_at(const ApprovalPaths& where, std::string_view account, AdminLimits limits, bool elevated) {
  if (!elevated) return qm::fail("administrator rights are needed to write the approval");
  auto state = approval_folder_locked(where.folder);
  QM_TRY_VOID(folder_state_ok(state));
  if (state == ApprovalFolderState::Missing) {
    auto made = platform::create_folder_with_sddl(where.folder, kFolderSddl);
    if (made.status == platform::FolderCreate::failed) return qm::fail(made.message);
    // A folder made just now is checked like one found: a system that did not
    // apply the descriptor (or someone who was quicker) leaves one that is
    // not locked, and nothing goes into it.
    auto again = approval_folder_locked(where.folder);
    QM_TRY_VOID(folder_state_ok(again));
    if (again == ApprovalFolderState::Missing) return qm::fail("the approval folder could not be made");
  }
  std::string text = approval_text(account, limits);
  auto saving = where.file;
  saving += ".saving";
  if (is_link(where.file) || is_link(saving)) return qm::fail("the approval file is a link");
  if (platform::own_attributes_readable(saving)) platform::delete_file(saving);
  auto w = platform::write_new_self(saving, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (w.status != platform::SelfOpen::ok) {
    remove_unless_link(saving);
    return qm::fail(w.status == platform::SelfOpen::link ? "the approval file is a link" : w.message);
  }
  if (is_link(where.file)) {
    platform::delete_file(saving);
    return qm::fail("the approval file is a link");
  }
  if (!platform::move_replace(saving, where.file)) {
    auto msg = platform::last_error_message();
    remove_unless_link(saving);
    return qm::fail(msg);
  }
  auto back = read_approval_at(where, account);
  if (!back || *back != limits) {
    remove_unless_link(where.file);
    return qm::fail("the approval file could not be locked to administrators");
  }
  return qm::ok();
}

qm::Result<void> approve(std::string_view account, AdminLimits limits) {
  if (!platform::ELEVATED) return qm::fail("administrator rights are needed to write the approval");
  auto where = approval_file_path(account);
  if (!where) return qm::fail("the shared data folder was not found");
  return approve_at(*where, account, limits, true);
}

}  // namespace admin_start
