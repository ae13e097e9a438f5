#pragma once
// Who besides administrators, the system and TrustedInstaller can change the
// program file, its folder or a folder above it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin_start {

// Rights that let someone change the file or its folder...
inline constexpr std::uint32_t kFileMask = 0x500D0046;
// ...and those that let someone swap out a folder below a folder above it.
inline constexpr std::uint32_t kAboveMask = 0x500C0040;

struct AuditResult {
  enum Kind { warning, clean, cannot_tell } kind = cannot_tell;
  std::string text;  // the warning sentence
  bool is_clean() const { return kind == clean; }
};

bool is_trusted_sid(std::string_view sid);

// The writer texts of one descriptor for a rights mask, owner text first when
// it applies, without repeats, in the order found.
std::vector<std::string> risky_writers(std::string_view sddl, std::uint32_t mask);

using SddlReader = std::function<std::optional<std::string>(const std::string& path)>;
AuditResult audit_program(std::string_view program, const SddlReader& read);
// The audit over the real descriptors.
AuditResult program_write_warning(std::string_view program);

}  // namespace admin_start
