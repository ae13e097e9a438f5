// The Linux build ended by Ctrl-C or a request to end at random moments of a
// viewer session (its offer on the way or being answered, connected, being
// released), with headless Chromium as the viewer: every end comes within
// its limit, with code 0 and without a sanitizer report (a leak included:
// the first start also runs two whole sessions before its end). The program
// keeps its settings beside itself, so only the first start signs in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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

const std::string kNativeBuild = QM_BINARY_DIR;
const std::string kOpenH264 = QM_TEST_OPENH264_DLL;

constexpr int kEnds = 20;
// A request to end lets each session end within its own limits (5 s for a
// released session, 3 s for its peer's close) before the program goes; a
// Ctrl-C ends the program at once.
constexpr auto kTermLimit = 12s;
constexpr auto kInterruptLimit = 5s;

enum class Moment { offer, answer, connected, release };
const char* name(Moment m) {
  switch (m) {
    case Moment::offer: return "while the offer is on its way";
    case Moment::answer: return "while the offer is answered";
    case Moment::connected: return "while connected";
    case Moment::release: return "during a release";
  }
  return "";
}

bool page_reports(const qm_test::ViewerSite& v, const std::string& key, const std::string& value) {
  for (auto& j : v.reports())
    if (j.is_object() && j.value(key, "") == value) return true;
  return false;
}

// What the sanitizers wrote for one run (they write to files of their own:
// the program's standard error goes into its log through a pipe that may
// not be read any more at the very end).
std::string sanitizer_reports(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("sanitizer.")) out += read_file(e.path()).substr(0, 6000);
  return out;
}

TEST(Ends, CtrlCAndRequestsToEndAtRandomMomentsOfASession) {
  const std::string host_program = kNativeBuild + "/app/quillmere";
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = fs::temp_directory_path() / ("quillmere-ends-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));

  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(host_program, dir);
  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> figures;

  for (int i = 0; i < kEnds; ++i) {
    const fs::path run_dir = dir / ("run-" + std::to_string(i));
    fs::create_directories(run_dir);
    std::vector<std::string> env = web.host_env();
    env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
    const std::string log_path = "log_path=" + (run_dir / "sanitizer").string();
    env.push_back("ASAN_OPTIONS=" + log_path);
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:" + log_path);
    qm_e2e::Child host;
    ASSERT_TRUE(host.start({program.string()}, run_dir / "host.log", env));
    auto host_log = [&] { return read_file(run_dir / "host.log") + read_file(dir / "app" / "quillmere.log"); };
    if (i == 0) {
      const std::string why = qm_e2e::sign_in();
      ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
    }
    auto link = web.agents.next_conn(60s);
    ASSERT_TRUE(link) << "run " << i << ": the host did not connect\n" << host_log();
    ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << host_log();
    if (i == 0) {
      // Two whole sessions before the first end: what they leave behind is
      // in the leak check of that end, a request to end.
      for (int k = 0; k < 2; ++k) {
        const std::string id = "w" + std::to_string(k);
        link->send_json({{"type", "engage"}, {"viewer", id}});
        ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();
        qm_test::ViewerSite viewer(*web.pages, link, id);
        ASSERT_TRUE(browser.navigate(viewer.page_url()));
        ASSERT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 20s, 20ms)) << host_log();
        link->send_json({{"type", "release"}, {"viewer", id}});
        ASSERT_TRUE(wait_until(
            [&] {
              const std::string l = host_log();
              std::size_t n = 0;
              for (auto at = l.find("Quillmere process after a viewer session"); at != std::string::npos;
                   at = l.find("Quillmere process after a viewer session", at + 1))
                ++n;
              return n >= static_cast<std::size_t>(k + 1);
            },
            20s))
            << host_log();
      }
    }
    const std::string viewer_id = "v" + std::to_string(i);
    link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
    ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();

    const auto moment = static_cast<Moment>(pick(0, 3));
    const int sig = i == 0 || pick(0, 1) ? SIGTERM : SIGINT;
    {
      qm_test::ViewerSite viewer(*web.pages, link, viewer_id);
      ASSERT_TRUE(browser.navigate(viewer.page_url()));
      switch (moment) {
        case Moment::offer:
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
          break;
        case Moment::answer:
          wait_until([&] { return !viewer.host_texts().empty(); }, 10s, 5ms);
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 150)));
          break;
        case Moment::connected:
          EXPECT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 20s, 20ms))
              << host_log();
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 800)));
          break;
        case Moment::release:
          EXPECT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 20s, 20ms))
              << host_log();
          link->send_json({{"type", "release"}, {"viewer", viewer_id}});
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 400)));
          break;
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto status = host.end_with(sig, sig == SIGTERM ? kTermLimit : kInterruptLimit);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      const std::string what = std::string(sig == SIGTERM ? "a request to end" : "Ctrl-C") + " " + name(moment) +
                               " (run " + std::to_string(i) + ")";
      figures.push_back(what + ": " + std::to_string(took.count()) + " ms");
      ASSERT_TRUE(status) << what << ": the host was still running after its limit\n" << host_log();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << what << ": the host ended with status " << *status << "\n" << sanitizer_reports(run_dir) << host_log();
      const std::string reports = sanitizer_reports(run_dir);
      ASSERT_TRUE(reports.empty()) << what << ":\n" << reports;
      ASSERT_EQ(host_log().find("runtime error:"), std::string::npos) << what << "\n" << host_log();
    }
    (void)browser.navigate("about:blank");
  }
  for (auto& f : figures) std::printf("%s\n", f.c_str());
  browser.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A TURN server that reads every request and never answers.
class SilentRelay {
 public:
  SilentRelay() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    reader_ = std::thread([this] {
      char b[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(fd_, b, sizeof b, 0) > 0) ++heard_;
      }
    });
  }
  ~SilentRelay() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> heard_{0};
  std::thread reader_;
};

// A request to end while the session's relay allocation waits on a relay
// that never answers: the allocation is given up with the session, so the
// program ends as quickly as with a relay that answers, with code 0 and
// nothing of the session left for the leak check.
TEST(Ends, ARequestToEndWhileTheRelayIsSilentEndsAtOnceAndCleanly) {
  constexpr int kRuns = 3;
  constexpr auto kLimit = 3s;
  const std::string host_program = kNativeBuild + "/app/quillmere";
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = fs::temp_directory_path() / ("quillmere-silent-relay-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));
  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(host_program, dir);
  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;
  SilentRelay relay;
  ASSERT_NE(relay.port(), 0);
  const json relays = json::array(
      {{{"urls", {"turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=udp"}},
        {"username", "quill"},
        {"credential", "mere-relay"}}});
  std::vector<std::string> figures;

  for (int i = 0; i < kRuns; ++i) {
    const fs::path run_dir = dir / ("run-" + std::to_string(i));
    fs::create_directories(run_dir);
    std::vector<std::string> env = web.host_env();
    env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
    const std::string log_path = "log_path=" + (run_dir / "sanitizer").string();
    env.push_back("ASAN_OPTIONS=" + log_path);
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:" + log_path);
    qm_e2e::Child host;
    ASSERT_TRUE(host.start({program.string()}, run_dir / "host.log", env));
    auto host_log = [&] { return read_file(run_dir / "host.log") + read_file(dir / "app" / "quillmere.log"); };
    if (i == 0) {
      const std::string why = qm_e2e::sign_in();
      ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
    }
    auto link = web.agents.next_conn(60s);
    ASSERT_TRUE(link) << "run " << i << ": the host did not connect\n" << host_log();
    ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << host_log();
    link->send_json({{"type", "ready"}, {"iceServers", relays}});
    ASSERT_TRUE(wait_until([&] { return host_log().find("the website offered 1 relay") != std::string::npos; }, 10s))
        << host_log();
    const std::string viewer_id = "s" + std::to_string(i);
    link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
    ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();
    {
      qm_test::ViewerSite viewer(*web.pages, link, viewer_id);
      const int heard_before = relay.heard();
      ASSERT_TRUE(browser.navigate(viewer.page_url()));
      ASSERT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 20s, 20ms)) << host_log();
      ASSERT_GT(relay.heard(), heard_before) << "the session asked the relay for no allocation\n" << host_log();
      ASSERT_EQ(host_log().find("relay allocation is ready"), std::string::npos) << host_log();
      const auto t0 = std::chrono::steady_clock::now();
      auto status = host.end_with(SIGTERM, 12s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      figures.push_back("a request to end with a silent relay (run " + std::to_string(i) + "): " +
                        std::to_string(took.count()) + " ms");
      ASSERT_TRUE(status) << "run " << i << ": the host was still running after 12 s\n" << host_log();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "run " << i << ": the host ended with status " << *status << "\n" << host_log();
      EXPECT_EQ(sanitizer_reports(run_dir).substr(0, 3000), "") << "run " << i;
      EXPECT_LE(took, kLimit) << "run " << i << "\n" << host_log();
    }
    (void)browser.navigate("about:blank");
  }
  for (auto& f : figures) std::printf("%s\n", f.c_str());
  browser.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A request to end while programs are allowed: the door, its server and its
// owner checks belong to the runtime's executors, and the end must drop them
// before the runtime goes rather than leave them to the process's exit.
TEST(Ends, ARequestToEndWithProgramsAllowed) {
  const std::string host_program = kNativeBuild + "/app/quillmere";
  if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = fs::temp_directory_path() / ("quillmere-ends-door-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(host_program, dir);
  std::vector<std::string> env = web.host_env();
  env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
  const std::string log_path = "log_path=" + (dir / "sanitizer").string();
  env.push_back("ASAN_OPTIONS=" + log_path);
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:" + log_path);
  qm_e2e::Child host;
  ASSERT_TRUE(host.start({program.string()}, dir / "host.log", env));
  auto host_log = [&] { return qm_e2e::host_log(dir); };

  // Programs on, through the page as a person turns them on (the host waits
  // for its sign-in meanwhile).
  const std::string page = "http://127.0.0.1:18740";
  ASSERT_TRUE(wait_until([&] { return !qm_e2e::run("curl -sf --max-time 2 " + page + "/").empty(); }, 120s, 200ms))
      << host_log();
  const std::string html = qm_e2e::run("curl -sf --max-time 5 " + page + "/");
  const auto at = html.find("name=\"k\" value=\"");
  ASSERT_NE(at, std::string::npos) << html.substr(0, 300);
  const auto from = at + 16;
  const std::string k = html.substr(from, html.find('"', from) - from);
  const std::string posted = qm_e2e::run("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Origin: " + page +
                                         "' -H 'Sec-Fetch-Site: same-origin' --data-urlencode 'k=" + k +
                                         "' --data-urlencode 'agent=on' " + page + "/local");
  ASSERT_TRUE(posted == "200" || posted == "303") << posted << "\n" << host_log();
  ASSERT_TRUE(wait_until([&] { return host_log().find("Programs on this computer can connect at") != std::string::npos; },
                         20s))
      << host_log();
  // A call through the door, so its owner check has run once.
  const std::string door = qm_e2e::run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:18742/health");
  EXPECT_EQ(door, "401") << host_log();

  auto status = host.end_with(SIGTERM, kTermLimit);
  ASSERT_TRUE(status) << "the host was still running after its limit\n" << host_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the host ended with status " << *status << "\n" << sanitizer_reports(dir) << host_log();
  const std::string reports = sanitizer_reports(dir);
  EXPECT_TRUE(reports.empty()) << reports;
  EXPECT_EQ(host_log().find("runtime error:"), std::string::npos) << host_log();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
