#pragma once
// Where a normal start writes its log, and the capture of standard output and
// standard error into it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace main {

// What the choice looks at; real_log_env() is the process's own.
struct LogEnv {
  bool elevated = false;
  std::string program_path;  // empty when it cannot be read
  std::function<bool(const std::string&)> location_is_clean;
  std::function<bool(const std::filesystem::path&)> is_link;
  std::function<platform::CreateNew(const std::filesystem::path&)> create_new;  // opens a link itself
  std::function<void(const std::filesystem::path&)> remove;
  std::optional<std::string> local_app_data;
  std::function<std::filesystem::path()> temp_folder;
  std::function<void(const std::filesystem::path&)> make_dirs;
};
LogEnv real_log_env();

// The log file, or none: an elevated copy logs only into a program folder that
// passed the location audit and the write probe.
std::optional<std::filesystem::path> choose_log_file(const LogEnv& env);

enum class Capture { started, no_pipe, thread_failed };
// Rotates once, makes the pipe, starts the log thread and points standard
// output and standard error at the pipe.
Capture start_capture(const std::filesystem::path& log_file);

// Gives the log thread up to `limit` to store what is already in the pipe.
void drain_log(std::chrono::milliseconds limit);

}  // namespace main
