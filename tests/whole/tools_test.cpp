// The Windows build under wine, ended from outside while it saves its
// settings: each save starts icacls.exe, and a host killed (SIGKILL) or asked
// to end (SIGTERM) at any moment of that must leave no tool behind. A tool
// left over keeps the prefix's wine server up, and the next start there
// fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/chromium.hpp"
#include "tests/whole/host_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm_e2e::read_file;
using qm_e2e::run;
using qm_e2e::wait_until;

const std::string kSource = QM_SOURCE_DIR;
const std::string kPage = "http://127.0.0.1:18740";

// The ids of the prefix's processes whose name is `name`.
std::vector<std::string> named(const std::string& prefix, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(qm_e2e::processes_of_prefix(prefix));
  std::string pid, comm;
  while (lines >> pid >> comm)
    if (comm == name) out.push_back(pid);
  return out;
}

// Whether the process has ended, without reaping it (the Child does that).
bool ended(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// One round: the host starts, saves again and again (each switch of "ask"
// is one save), and is ended by `sig` to itself alone (the tools are in its
// process group) during the saves. How many tools were seen, how many ran at
// that moment, and how many are left a few seconds after the host has gone.
struct Round {
  std::size_t started = 0;
  std::size_t running_at_end = 0;
  std::vector<std::string> left;
  std::string why;  // set when the round could not be run
};

Round one_round(const fs::path& dir, const std::vector<std::string>& env, const std::string& prefix,
                const fs::path& program, int sig, std::chrono::milliseconds after, bool at_tool) {
  Round r;
  qm_e2e::Child host;
  if (!host.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env)) {
    r.why = "the host did not start";
    return r;
  }
  if (!wait_until([&] { return !run("curl -sf --max-time 2 " + kPage + "/").empty(); }, 90s, 200ms)) {
    r.why = "the page did not come up:\n" + qm_e2e::host_log(dir);
    return r;
  }
  std::smatch m;
  std::string html = run("curl -sf --max-time 5 " + kPage + "/");
  static const std::regex key(R"re(name="k" value="([^"]*)")re");
  if (!std::regex_search(html, m, key)) {
    r.why = "no page key";
    return r;
  }
  const std::string post = "curl -s -o /dev/null --max-time 10 -H 'Origin: " + kPage +
                           "' -H 'Sec-Fetch-Site: same-origin' --data-urlencode 'k=" + m[1].str() + "' " + kPage +
                           "/ask";
  std::atomic<bool> stop{false};
  std::thread saves([&] {
    while (!stop) run(post);
  });
  // The tools the saves start, seen while they run.
  std::set<std::string> seen;
  // `after` is the longest wait; with `at_tool` the end comes as soon as a
  // tool is seen.
  for (auto until = std::chrono::steady_clock::now() + after; std::chrono::steady_clock::now() < until;) {
    for (auto& pid : named(prefix, "icacls.exe")) seen.insert(pid);
    if (at_tool && !seen.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  r.started = seen.size();
  r.running_at_end = named(prefix, "icacls.exe").size();
  ::kill(host.pid(), sig);
  bool gone = wait_until([&] { return ended(host.pid()); }, 15s, 20ms);
  stop = true;
  saves.join();
  if (!gone) r.why = "the host did not end";
  // The system has seen the host end; what it ends with it goes within a
  // second or two.
  wait_until([&] { return named(prefix, "icacls.exe").empty(); }, 5s, 100ms);
  r.left = named(prefix, "icacls.exe");
  // Ended here, so that the next round starts clean; the count is taken.
  for (auto& pid : r.left) ::kill(std::stoi(pid), SIGKILL);
  host.end_with(SIGKILL, 1s);
  return r;
}

TEST(Tools, AHostEndedDuringSavesLeavesNoToolRunning) {
  // QM_TOOLS_PROGRAM names another build of the program to try the same way.
  const char* other = std::getenv("QM_TOOLS_PROGRAM");
  const fs::path program = other && *other ? fs::path(other) : fs::path(kSource + "/build/win64/app/quillmere.exe");
  if (access(program.c_str(), R_OK) != 0) GTEST_SKIP() << program << " is not built";
  if (access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "no wine64";
  if (std::system("command -v Xvfb >/dev/null && command -v curl >/dev/null") != 0) GTEST_SKIP() << "no Xvfb or curl";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  const char* n = std::getenv("QM_TOOLS_ROUNDS");
  const int rounds = n && std::atoi(n) > 0 ? std::atoi(n) : 6;

  auto dir = fs::temp_directory_path() / ("quillmere-tools-" + std::to_string(getpid()));
  fs::create_directories(dir);
  qm_e2e::Website web(dir);
  const fs::path placed = qm_e2e::place_program(program, dir);
  qm_e2e::Screen screen;
  ASSERT_TRUE(screen.start(dir, 1024, 768));
  const std::string prefix = qm_e2e::wine_prefix("-tools");
  setenv("QM_WINEPREFIX", prefix.c_str(), 1);
  qm_e2e::end_wine_server(prefix);

  std::mt19937 rng(std::random_device{}());
  int hit = 0, left = 0, started = 0;
  std::string report;
  for (int i = 0; i < rounds; ++i) {
    // Both ends, at a moment of the saves or as a tool has just started.
    const int sig = i % 2 ? SIGTERM : SIGKILL;
    const bool at_tool = i % 4 >= 2;
    const auto after = std::chrono::milliseconds(at_tool ? 5000 : 200 + rng() % 1800);
    Round r = one_round(dir, web.host_env(), prefix, placed, sig, after, at_tool);
    ASSERT_TRUE(r.why.empty()) << "round " << i << ": " << r.why;
    hit += r.running_at_end > 0;
    started += static_cast<int>(r.started);
    left += static_cast<int>(r.left.size());
    report += "round " + std::to_string(i) + (sig == SIGKILL ? " SIGKILL" : " SIGTERM") +
              (at_tool ? " as a tool ran" : " after " + std::to_string(after.count()) + " ms") + ": " +
              std::to_string(r.started) + " started, " +
              std::to_string(r.running_at_end) + " running at the end, " +
              std::to_string(r.left.size()) + " left\n";
  }
  std::printf("%s%d rounds, %d tools seen, %d ended while a tool ran, %d tools left\n", report.c_str(), rounds,
              started, hit, left);
  // Saves that start no tool would prove nothing.
  EXPECT_GT(started, 0) << report;
  EXPECT_EQ(left, 0) << report;
  qm_e2e::end_wine_server(prefix);
  screen.xvfb.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
