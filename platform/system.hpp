#pragma once
// The process's surroundings: its command line, environment, program file,
// well-known folders, local time and drives.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The whole command line as the system holds it. The stand-in rebuilds it
// from the process's arguments with the Windows quoting rules.
std::u16string command_line();

// An environment variable as UTF-8; none when it is not set or (on Windows)
// not valid UTF-16. A variable set to nothing gives the empty text: callers
// decide what an empty value means.
std::optional<std::string> env_var(const char* name);

// The running program file's full path as the system reports it (possibly
// with a long-path prefix); empty when it cannot be read.
std::string program_file();

// The user's temporary folder.
std::filesystem::path temp_folder();

// The shared program-data folder; none when the system does not give one.
std::optional<std::filesystem::path> program_data_folder();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time();

unsigned long process_id();

// The drive with this letter is a fixed drive.
bool drive_is_fixed(char letter);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
void steer_program_data(std::optional<std::filesystem::path> folder);
#endif

}  // namespace platform
