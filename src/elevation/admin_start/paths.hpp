#pragma once
// The program's own path and the checks made on where it lives.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace admin_start {

// The running program file's full path without a leading "\\?\"; empty when
// it cannot be read.
std::string program_path();
std::string strip_long_prefix(std::string_view p);
#ifdef QM_TEST_HOOKS
// Test builds can stand another program file in for this one.
void steer_program_path(std::optional<std::string> p);
#endif

// The text before the last backslash; empty when there is none or it is the
// first character.
std::string parent_folder(std::string_view p);

// The program part of a command line: a quoted path without its quotes, an
// unquoted path up to and including its first ".exe" (in any case), or else
// the first word.
std::string command_program(std::string_view line);
// The form in which two paths are compared: trimmed, outer quotes gone, "/"
// as "\", no long-path prefix, no trailing "\", ASCII letters in lower case.
std::string normalise_path(std::string_view p);
// Both comparison forms are equal and not empty.
bool same_path(std::string_view a, std::string_view b);
// The file's metadata can be read, following links.
bool path_exists(std::string_view p);
// The file now has the new name; a file standing there is replaced.
bool rename(std::string_view from, std::string_view to);

// The path begins with a drive letter, a colon and a backslash, names an
// existing file, and its drive is a fixed drive.
qm::Result<void> check_local_fixed_drive(std::string_view program);

// The path, read without following it, is a reparse point; false when it is
// not or cannot be read.
bool is_link(const std::filesystem::path& p);
// Deletes the file unless it is a link; errors are ignored.
void remove_unless_link(const std::filesystem::path& p);

}  // namespace admin_start
