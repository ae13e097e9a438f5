#pragma once
// The administrator's approval of four settings for elevated starts, and the
// three administrator steps.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace admin_start {

// Always in this order: agent, website_api, allow_plain, ask_view. The first
// three are permissions; ask_view is a requirement.
struct AdminLimits {
  bool agent = false;
  bool website_api = false;
  bool allow_plain = false;
  bool ask_view = true;
  bool operator==(const AdminLimits&) const = default;
};
inline constexpr AdminLimits STRICT_LIMITS{false, false, false, true};

struct ApprovalPaths {
  std::filesystem::path folder;
  std::filesystem::path file;
};
std::optional<std::filesystem::path> approval_folder();
std::optional<ApprovalPaths> approval_file_path(std::string_view account);

enum class ApprovalFolderState { Missing, Link, Locked, NotLocked };
ApprovalFolderState approval_folder_locked(const std::filesystem::path& p);

std::string approval_text(std::string_view account, AdminLimits limits);
// Far above any real approval (six short lines): a longer file is not one.
inline constexpr std::size_t MAX_APPROVAL_BYTES = 4096;
// The limits of an approval file's text when it is valid and recorded for
// this account; nothing for a text longer than MAX_APPROVAL_BYTES.
std::optional<AdminLimits> parse_approval(std::string_view text, std::string_view account);
std::optional<AdminLimits> read_approval(std::string_view account);
std::optional<AdminLimits> read_approval_at(const ApprovalPaths& where, std::string_view account);

struct LimitResult {
  AdminLimits settings;  // the four settings to use
  std::vector<std::string> labels;
};
LimitResult limit_to_approval(AdminLimits current, AdminLimits approved);

qm::Result<void> approve(std::string_view account, AdminLimits limits);
qm::Result<void> approve_at(const ApprovalPaths& where, std::string_view account, AdminLimits limits, bool elevated);

}  // namespace admin_start
