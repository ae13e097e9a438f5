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
#include <fstream>
#include <map>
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

// ---- what a system tool gets from the host ----

// One run of the probe that stands in for the system tools: its command line
// and every handle of the host's that reached it besides its own standard
// handles (sockets among them: under wine an unnamed pipe-type file).
struct ProbeRun {
  std::string line;
  std::vector<std::string> inherited;
};

std::map<std::string, ProbeRun> probe_reports(const fs::path& folder) {
  std::map<std::string, ProbeRun> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".txt") continue;
    ProbeRun r;
    std::istringstream lines(read_file(e.path()));
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with("line ")) r.line = l.substr(5);
      else if (l.starts_with("socket ") || l.starts_with("handle ")) r.inherited.push_back(l);
    }
    out[e.path().stem().string()] = std::move(r);
  }
  return out;
}

// The probe in place of schtasks.exe and reg.exe of a prefix of the test's
// own, as native programs. Empty when done, else why not.
std::string place_probe(const std::string& prefix, const fs::path& probe, const fs::path& dir) {
  // wine's own reg.exe writes the overrides, also where the probe stands in
  // its place from an earlier run.
  const std::string env = "QM_WINEPREFIX=" + prefix + " WINEDLLOVERRIDES='mscoree,mshtml=;reg.exe=b' ";
  for (const char* tool : {"schtasks.exe", "reg.exe"}) {
    // wine runs its own copy of a system tool unless told otherwise.
    const std::string add = env + kSource + "/scripts/wine-run reg add 'HKCU\\Software\\Wine\\DllOverrides' /v " +
                            tool + " /d native /f >>" + (dir / "prefix.log").string() + " 2>&1";
    if (std::system(add.c_str()) != 0) return std::string("the override for ") + tool + " was not written";
  }
  qm_e2e::end_wine_server(prefix);
  std::error_code ec;
  for (const char* tool : {"schtasks.exe", "reg.exe"}) {
    const fs::path target = fs::path(prefix) / "drive_c" / "windows" / "system32" / tool;
    fs::copy_file(probe, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return "the probe was not put at " + target.string() + ": " + ec.message();
  }
  return {};
}

// The page's form as the settings section posts it, with the programs
// switch as given and, when asked, the start-as-administrator switch on.
std::string post_local(const std::string& key, bool programs, bool admin_on) {
  std::string fields = "--data-urlencode 'k=" + key + "' -d top=on";
  if (programs) fields += " -d agent=on";
  if (admin_on) fields += " -d adminform=1 -d adminstart=on";
  return run("curl -s -o /dev/null -w '%{http_code}' --max-time 150 -H 'Origin: " + kPage +
             "' -H 'Sec-Fetch-Site: same-origin' " + fields + " " + kPage + "/local");
}

// Each "Programs on this computer can connect at" line of the log, as its port.
std::vector<int> door_ports(const fs::path& dir) {
  std::vector<int> out;
  static const std::regex line(R"(Programs on this computer can connect at http://127\.0\.0\.1:(\d+))");
  const std::string log = read_file(dir / "app" / "quillmere.log");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

// The page's start-as-administrator switch runs schtasks.exe from the host
// (it first asks whether the task is there). The tool gets its own three
// standard handles and nothing else of the host's: no listener of the page
// or the door, no connection. While it runs, the programs switch turned off
// and on again finds the door's first port free.
TEST(Tools, ASystemToolGetsNoSocketOfTheHost) {
  // QM_TOOLS_PROGRAM names another build of the program to try the same way.
  const char* other = std::getenv("QM_TOOLS_PROGRAM");
  const fs::path program = other && *other ? fs::path(other) : fs::path(kSource + "/build/win64/app/quillmere.exe");
  const fs::path probe = kSource + "/build/win64/tests/whole/tool_probe.exe";
  if (access(program.c_str(), R_OK) != 0 || access(probe.c_str(), R_OK) != 0)
    GTEST_SKIP() << "the Windows build (program and tool probe) is not built";
  if (access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "no wine64";
  if (std::system("command -v Xvfb >/dev/null && command -v curl >/dev/null") != 0) GTEST_SKIP() << "no Xvfb or curl";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;

  auto dir = fs::temp_directory_path() / ("quillmere-probe-" + std::to_string(getpid()));
  fs::create_directories(dir);
  qm_e2e::Website web(dir);
  const fs::path placed = qm_e2e::place_program(program, dir);
  qm_e2e::Screen screen;
  ASSERT_TRUE(screen.start(dir, 1024, 768));
  const std::string prefix = qm_e2e::wine_prefix("-toolprobe");
  setenv("QM_WINEPREFIX", prefix.c_str(), 1);
  qm_e2e::end_wine_server(prefix);
  ASSERT_EQ(place_probe(prefix, probe, dir), "");
  const fs::path reports = fs::path(prefix) / "drive_c" / "quillmere-probe";
  std::error_code ec;
  fs::remove_all(reports, ec);
  fs::create_directories(reports);
  // The tools of the start answer at once; the switch's waits.
  std::ofstream(reports / "release").put('\n');

  qm_e2e::Child host;
  ASSERT_TRUE(host.start({kSource + "/scripts/wine-run", placed.string()}, dir / "host.log", web.host_env()));
  ASSERT_TRUE(wait_until([&] { return !run("curl -sf --max-time 2 " + kPage + "/").empty(); }, 90s, 200ms))
      << qm_e2e::host_log(dir);
  std::smatch m;
  std::string html = run("curl -sf --max-time 5 " + kPage + "/");
  static const std::regex key_field(R"re(name="k" value="([^"]*)")re");
  ASSERT_TRUE(std::regex_search(html, m, key_field));
  const std::string key = m[1].str();
  // Programs on, so the door listens when the tool starts.
  ASSERT_EQ(post_local(key, true, false), "303") << qm_e2e::host_log(dir);
  ASSERT_TRUE(wait_until([&] { return door_ports(dir).size() == 1; }, 20s)) << qm_e2e::host_log(dir);
  // A caller on the door, connected while the tool starts.
  const std::string idle_door = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(door_ports(dir)[0]) + "; sleep 60";
  qm_e2e::Child caller;
  ASSERT_TRUE(caller.start({"bash", "-c", idle_door}, dir / "caller.log"));
  std::this_thread::sleep_for(1s);

  auto before = probe_reports(reports);
  fs::remove(reports / "release", ec);
  std::string switched;
  std::thread admin([&] { switched = post_local(key, true, true); });
  // The switch's first tool runs, and holds what it got.
  std::map<std::string, ProbeRun> now;
  EXPECT_TRUE(wait_until([&] { return (now = probe_reports(reports)).size() > before.size(); }, 60s, 100ms))
      << qm_e2e::host_log(dir);
  // Programs off and on again while it runs.
  const auto ports_before = door_ports(dir).size();
  EXPECT_EQ(post_local(key, false, false), "303");
  EXPECT_EQ(post_local(key, true, false), "303");
  EXPECT_TRUE(wait_until([&] { return door_ports(dir).size() > ports_before; }, 20s)) << qm_e2e::host_log(dir);
  const bool still_held = probe_reports(reports).size() > before.size() && !fs::exists(reports / "release");
  const auto ports = door_ports(dir);
  std::ofstream(reports / "release").put('\n');
  admin.join();
  caller.stop();

  std::string table;
  std::size_t inherited = 0;
  for (auto& [pid, r] : probe_reports(reports)) {
    table += "tool " + pid + " (" + r.line + "): " + std::to_string(r.inherited.size()) + " of the host's handles\n";
    for (auto& l : r.inherited) table += "  " + l + "\n";
    inherited += r.inherited.size();
  }
  std::printf("%sdoor ports in order:", table.c_str());
  for (int p : ports) std::printf(" %d", p);
  std::printf("\n");
  EXPECT_TRUE(still_held) << "the tool had ended before the door came back";
  EXPECT_GT(probe_reports(reports).size(), before.size());
  EXPECT_EQ(inherited, 0u) << table;
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.back(), 18742) << table << qm_e2e::host_log(dir);
  EXPECT_FALSE(switched.empty());

  host.end_with(SIGTERM, 15s);
  qm_e2e::end_wine_server(prefix);
  screen.xvfb.stop();
  fs::remove_all(dir, ec);
}

}  // namespace
