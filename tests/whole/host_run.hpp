#pragma once
// Running the built program from outside, as the end-to-end test and the
// glass-to-glass benchmark do: children in process groups of their own, an
// X screen of their own, the test website with its sign-in answer, the
// program started from a link in a folder of its own (it keeps its settings
// and log beside itself), and the sign-in through its own page.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_site.hpp"
#include "tests/support/test_site_ws.hpp"

namespace qm_e2e {

namespace fs = std::filesystem;

template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

std::string read_file(const fs::path& p);
// A shell command's standard output.
std::string run(const std::string& cmd);
// The time of day as the program's log writes it, for failure messages.
std::string wall_clock();

// A child in a process group of its own, its output in a file.
class Child {
 public:
  bool start(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env = {});
  bool running() const;
  pid_t pid() const { return pid_; }
  // Ctrl-C to the group, then, after 5 s, SIGKILL; true when the child and
  // every process of its group had ended before that.
  bool stop();
  // Sends `sig` to the child alone and waits up to `limit` for it to end;
  // its wait status, or none when it was still running (it is then killed).
  std::optional<int> end_with(int sig, std::chrono::milliseconds limit);
  ~Child() { stop(); }

 private:
  pid_t pid_ = -1;
};

// An Xvfb of its own; DISPLAY is set to it for this process.
struct Screen {
  Child xvfb;
  std::string display;
  bool start(const fs::path& dir, int width, int height);
};

inline constexpr const char* kWineServer = "/usr/lib/wine/wineserver";
// $QM_WINEPREFIX (or the shared default) with `suffix`: a wine server of the
// caller's own, in the caller's network namespace.
std::string wine_prefix(const std::string& suffix);
void end_wine_server(const std::string& prefix);
// The wine user's profile folder of the prefix.
fs::path wine_profile(const std::string& prefix);
// The processes that run with this wine prefix, as "pid name ...".
std::string processes_of_prefix(const std::string& prefix);

// Puts the test build's OpenH264 library where the program looks for it.
bool install_openh264(const std::string& library, const fs::path& local_app_data);

// The test website (HTTPS, its CA in dir/ca.pem), the host's link on it and
// the viewer pages (plain HTTP); any sign-in is accepted.
struct Website {
  explicit Website(const fs::path& dir);
  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  std::unique_ptr<qm_test::TestSite> pages;
  // The test switches the program runs with.
  std::vector<std::string> host_env();
  fs::path ca;
};

// A hard link to the program in dir/app (a copy where no link can be made).
fs::path place_program(const fs::path& program, const fs::path& dir);
// What the program wrote: its output and its log file beside it.
std::string host_log(const fs::path& dir);

// Signs in through the program's own page as a person would (the form's
// page key, then an e-mail and password posted to "/enroll"), and turns
// off the question before a viewer connects. Empty on success, else why not.
std::string sign_in();

}  // namespace qm_e2e
