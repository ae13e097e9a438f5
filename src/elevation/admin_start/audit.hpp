#pragma once
// Who besides administrators, the system and TrustedInstaller can change the
// program file, its folder or a folder above it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace admin_start {

struct AuditResult {
  enum Kind { warning, clean, cannot_tell } kind = cannot_tell;
  std::string text;  // the warning sentence
  bool is_clean() const { return kind == clean; }
};

using SddlReader = std::function<std::optional<std::string>(const std::string& path)>;
AuditResult audit_program(std::string_view program, const SddlReader& read);
// The audit over the real descriptors.
AuditResult program_write_warning(std::string_view program);

}  // namespace admin_start
