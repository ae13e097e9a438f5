#pragma once
// Who besides administrators, the system and TrustedInstaller can change a
// file or folder, read from its security descriptor's text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Rights that let someone change the file or its folder...
inline constexpr std::uint32_t kFileMask = 0x500D0046;
// ...and those that let someone swap out a folder below a folder above it.
inline constexpr std::uint32_t kAboveMask = 0x500C0040;

bool is_trusted_sid(std::string_view sid);

// The writer texts of one descriptor for a rights mask, owner text first when
// it applies, without repeats, in the order found.
std::vector<std::string> risky_writers(std::string_view sddl, std::uint32_t mask);

// The descriptor can be read and nobody but the trusted accounts can change
// the file or folder.
bool only_admins_can_change(const std::filesystem::path& p);

}  // namespace platform
