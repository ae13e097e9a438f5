#pragma once
// The program's own path and the checks made on where it lives.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace admin_start {

// The running program file's full path without a leading "\\?\"; empty when
// it cannot be read.
std::string program_path();
std::string strip_long_prefix(std::string_view p);

// The text before the last backslash; empty when there is none or it is the
// first character.
std::string parent_folder(std::string_view p);

// The path begins with a drive letter, a colon and a backslash, names an
// existing file, and its drive is a fixed drive.
qm::Result<void> check_local_fixed_drive(std::string_view program);

// The path, read without following it, is a reparse point; false when it is
// not or cannot be read.
bool is_link(const std::filesystem::path& p);
// Deletes the file unless it is a link; errors are ignored.
void remove_unless_link(const std::filesystem::path& p);

}  // namespace admin_start
