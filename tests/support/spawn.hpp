#pragma once
// Starts a program with a changed environment, for tests that run the host.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A path of the build tree as the test program's own system spells it: under
// wine the tree is reached through the Z: drive.
inline std::filesystem::path build_path(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') {
    for (auto& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
#endif
  return std::filesystem::path(p);
}

struct SpawnOptions {
  std::vector<std::string> args;
  // Variables to set (a value) or to remove (none).
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> stdout_file;  // standard output and error go here
};

class Child {
 public:
  static std::unique_ptr<Child> start(const std::filesystem::path& program, const SpawnOptions& opts);
  ~Child();
  // The exit code, or none when the limit came first.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Ctrl-C where the system has it (SIGINT); ends the process otherwise.
  void interrupt();
  void kill();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs to the end; -1 when it did not start or outran the limit.
int run_program(const std::filesystem::path& program, const SpawnOptions& opts,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
