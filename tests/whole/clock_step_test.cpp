// The Windows build under wine while the wall clock steps: during a live
// session the clock jumps a day ahead, then back an hour, and after each step
// new viewers engage one after another; each must get its answer and connect,
// and each session that goes must write its end. The step comes from a small
// preload into every wine process (the server included) that moves only the
// wall clock, as a real step does. Rounds and viewers per round:
// QM_CLOCK_STEP_ROUNDS (2) and QM_CLOCK_STEP_VIEWERS (3); another build of
// the program: QM_CLOCK_STEP_PROGRAM; QM_CLOCK_STEP_SERVER=0 keeps the wine
// server on the true time; QM_CLOCK_STEP_HOLD=s keeps a failed host running
// that long for a debugger; QM_CLOCK_STEP_WITH=faketime steps with
// libfaketime instead (which, unless FAKETIME_DONT_FAKE_MONOTONIC=1 is set,
// moves the monotonic clock too: a jump no step of the wall clock makes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/chromium.hpp"
#include "tests/support/viewer_site.hpp"
#include "tests/whole/host_run.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm_e2e::read_file;
using qm_e2e::wait_until;

const std::string kSource = QM_SOURCE_DIR;
const std::string kOpenH264 = QM_TEST_OPENH264_DLL;
const std::string kShift = QM_WALL_SHIFT_LIBRARY;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

bool page_connected(const qm_test::ViewerSite& v) {
  for (auto& j : v.reports())
    if (j.is_object() && j.value("state", "") == "connected") return true;
  return false;
}

bool answered(const qm_test::ViewerSite& v) {
  for (auto& t : v.host_texts())
    if (t.find("webrtc_answer") != std::string::npos) return true;
  return false;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string tail(const std::string& s, std::size_t n = 6000) { return s.size() > n ? s.substr(s.size() - n) : s; }

TEST(ClockStep, NewViewersConnectAfterTheWallClockStepsUnderWine) {
  const char* other = std::getenv("QM_CLOCK_STEP_PROGRAM");  // another build of the program
  const std::string program_path = other && *other ? other : kSource + "/build/win64/app/quillmere.exe";
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(program_path.c_str(), R_OK) != 0) GTEST_SKIP() << program_path << " is not built";
  if (access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "no wine64";
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  const int rounds = setting("QM_CLOCK_STEP_ROUNDS", 2);
  const int viewers = setting("QM_CLOCK_STEP_VIEWERS", 3);

  auto dir = fs::temp_directory_path() / ("quillmere-clock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path shift_file = dir / "wall-shift";
  long long shift = 0;
  auto set_shift = [&](long long s) {
    shift = s;
    std::ofstream(shift_file, std::ios::trunc) << (s >= 0 ? "+" : "") << s << "\n";
  };
  set_shift(0);
  // Every wine process of this test, its server first, steps with the file;
  // the browser and the test website keep the true time.
  std::string preload = "LD_PRELOAD=" + kShift, shift_env = "WALL_SHIFT_FILE=" + shift_file.string();
  if (const char* with = std::getenv("QM_CLOCK_STEP_WITH"); with && std::string(with) == "faketime") {
    preload = "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    shift_env = "FAKETIME_TIMESTAMP_FILE=" + shift_file.string() + " FAKETIME_NO_CACHE=1";
    if (const char* m = std::getenv("FAKETIME_DONT_FAKE_MONOTONIC")) shift_env += std::string(" FAKETIME_DONT_FAKE_MONOTONIC=") + m;
  }

  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(program_path, dir);
  auto host_log = [&] { return tail(qm_e2e::host_log(dir)); };
  qm_e2e::Screen screen;
  ASSERT_TRUE(screen.start(dir, 1280, 800));
  const std::string prefix = qm_e2e::wine_prefix("-clock");
  setenv("QM_WINEPREFIX", prefix.c_str(), 1);
  qm_e2e::end_wine_server(prefix);
  // With QM_CLOCK_STEP_SERVER=0 the wine server keeps the true time and only
  // the program's own clock steps.
  const char* server_env = std::getenv("QM_CLOCK_STEP_SERVER");
  const bool server_steps = !(server_env && std::string(server_env) == "0");
  if (!server_steps) {
    ASSERT_EQ(std::system(("WINEPREFIX=" + prefix + " " + qm_e2e::kWineServer + " -p").c_str()), 0);
  }
  ASSERT_EQ(std::system(((server_steps ? "env " + preload + " " + shift_env + " " : std::string()) + kSource +
                         "/scripts/wine-run cmd.exe /c exit 0 >/dev/null 2>&1")
                            .c_str()),
            0);

  ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, qm_e2e::wine_profile(prefix) / "AppData" / "Local"));
  qm_e2e::Child host;
  auto env = web.host_env();
  env.push_back(preload);
  for (std::size_t at = 0; at <= shift_env.size();) {
    std::size_t end = std::min(shift_env.find(' ', at), shift_env.size());
    env.push_back(shift_env.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_TRUE(host.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env));
  const std::string why = qm_e2e::sign_in();
  ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
  auto link = web.agents.next_conn(60s);
  ASSERT_TRUE(link) << "the host did not connect\n" << host_log();
  ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << host_log();

  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;

  int serial = 0;
  std::vector<std::string> figures;
  // Engages one new viewer and opens its page: the page of the viewer before
  // it goes, so that session ends by itself.
  auto connect_one = [&](std::unique_ptr<qm_test::ViewerSite>& live, const std::string& what) {
    const std::string id = "v" + std::to_string(serial++);
    const std::string before = qm_e2e::host_log(dir);
    const std::size_t ends_before = count_of(before, "Quillmere process after a viewer session");
    const bool had_live = live != nullptr;
    // The relay of the viewer before goes first (its session is up and needs
    // it no more): it would take the host's "armed" off the link.
    live.reset();
    const auto t0 = std::chrono::steady_clock::now();
    link->send_json({{"type", "engage"}, {"viewer", id}});
    ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << what << ": no armed for " << id << "\n"
                                                              << host_log() << "\nthe website got:\n" << [&] {
                                                                   std::string all;
                                                                   for (auto& x : link->all_texts())
                                                                     all += "  " + x.substr(0, 200) + "\n";
                                                                   return tail(all, 3000);
                                                                 }();
    auto next = std::make_unique<qm_test::ViewerSite>(*web.pages, link, id);
    ASSERT_TRUE(browser.navigate(next->page_url()));
    live = std::move(next);
    ASSERT_TRUE(wait_until([&] { return answered(*live); }, 20s, 20ms))
        << what << ": the host never answered " << id << "'s offer\n"
        << host_log();
    ASSERT_TRUE(wait_until([&] { return page_connected(*live); }, 30s, 50ms))
        << what << ": " << id << " did not connect\n"
        << host_log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    figures.push_back(what + ", " + id + ": connected in " + std::to_string(took.count()) + " ms");
    if (had_live) {
      EXPECT_TRUE(wait_until(
          [&] { return count_of(qm_e2e::host_log(dir), "Quillmere process after a viewer session") > ends_before; },
          20s))
          << what << ": the session before " << id << " never ended\n"
          << host_log();
    }
  };

  std::unique_ptr<qm_test::ViewerSite> live;
  connect_one(live, "before any step");
  for (int r = 0; r < rounds && !HasFatalFailure(); ++r) {
    // A day ahead, then an hour back from there, and so on.
    const bool ahead = r % 2 == 0;
    set_shift(shift + (ahead ? 86'400 : -3'600));
    const std::string what = "round " + std::to_string(r) + " (" + (ahead ? "+1 day" : "-1 h") + ", shift " +
                             std::to_string(shift) + " s)";
    std::this_thread::sleep_for(2s);  // the live session runs on across the step
    for (int v = 0; v < viewers && !HasFatalFailure(); ++v) connect_one(live, what);
  }
  for (auto& f : figures) std::printf("%s\n", f.c_str());
  if (HasFailure() && std::getenv("QM_CLOCK_STEP_HOLD")) {
    std::printf("holding the host for a look: %s\n", prefix.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(setting("QM_CLOCK_STEP_HOLD", 120)));
  }

  live.reset();
  (void)browser.navigate("about:blank");
  browser.stop();
  qm_e2e::end_wine_server(prefix);
  EXPECT_TRUE(wait_until([&] { return qm_e2e::processes_of_prefix(prefix).empty(); }, 10s))
      << "still running: " << qm_e2e::processes_of_prefix(prefix);
  screen.xvfb.stop();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
