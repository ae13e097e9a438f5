#pragma once
// The system's own tools (schtasks.exe, reg.exe) run as child processes
// without a window, and the start of a program with no arguments.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The system folder and the Windows folder (each read into 260 units; a
// length of 0 or of 260 and more gives none), as UTF-8 with invalid units
// replaced.
std::optional<std::string> system_folder();
std::optional<std::string> windows_folder();

struct ToolRun {
  bool started = false;
  std::string out;      // standard output, decoded as UTF-8 with replacement
  std::string err;      // standard error, likewise
  int code = -1;        // exit code; -1 when it did not start or was stopped
  std::string message;  // why it did not start or did not finish
};

// Runs `exe` (a full path) with `args`, each reaching the program unchanged,
// without a window, with an empty standard input and exactly `env` as its
// environment, capturing both output streams. A program still running after
// `limit` is ended and gives code -1.
ToolRun run_program(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit);

// Starts `exe` with no arguments and does not wait for it; the system's
// message when it could not start.
std::optional<std::string> start_program(const std::string& exe);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in plays schtasks.exe and reg.exe of the system folder
// ("C:\Windows\System32") over this state: a task store keyed by task name
// (the stored document as UTF-8), the values of the user's Run key, forced
// exit codes per tool and first argument ("schtasks /Create", "reg add"), a
// Task Scheduler that drops what Wine drops from a registered task, and the
// argument lists of every call. Other programs run for real.
struct FakeTools {
  struct RunValue {
    std::string name, type, data;
  };
  std::map<std::string, std::string> tasks;
  std::vector<RunValue> run;
  std::map<std::string, int> forced_codes;
  std::vector<std::vector<std::string>> calls;
  bool create_needs_elevation = true;
  // Replaces the document a /Create stores (to play a Task Scheduler that
  // changes what it was given).
  std::optional<std::string> store_instead;
};
// Holds the stand-in's lock while the caller looks or changes.
struct FakeToolsAccess {
  std::unique_lock<std::mutex> lock;
  FakeTools* tools;
  FakeTools* operator->() const { return tools; }
};
FakeToolsAccess fake_tools();
void reset_fake_tools();
#endif

}  // namespace platform
