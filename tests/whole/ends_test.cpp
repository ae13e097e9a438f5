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
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ice/stun.hpp"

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

// The host's environment: the test website, the test's own app data, and
// sanitizer reports into `reports` (a report fails the test's check).
std::vector<std::string> host_env(qm_e2e::Website& web, const fs::path& dir, const fs::path& reports) {
  std::vector<std::string> env = web.host_env();
  env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
  const std::string log_path = "log_path=" + reports.string();
  env.push_back("ASAN_OPTIONS=" + log_path);
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:" + log_path);
  return env;
}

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
    const std::vector<std::string> env = host_env(web, dir, run_dir / "sanitizer");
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
// program ends as quickly as without a relay to wait for, with code 0 and
// nothing of the session left for the leak check. The ends are compared
// with ends of sessions that have no relay, taken in turn with them on the
// same machine: how long an end of the sanitized program takes depends on
// the machine's load, which a bound of its own would measure instead.
TEST(Ends, ARequestToEndWhileTheRelayIsSilentEndsAtOnceAndCleanly) {
  constexpr int kRuns = 3;
  // Waiting on the silent relay held each end 4 s and more; the ends with
  // and without it differ by less than this when nothing waits on it.
  constexpr auto kMargin = 1500ms;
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
  std::vector<std::chrono::milliseconds> with_relay, without;
  std::string logs;

  for (int i = 0; i < 2 * kRuns; ++i) {
    // Every other run has no relay.
    const bool silent = i % 2 == 1;
    const fs::path run_dir = dir / ("run-" + std::to_string(i));
    fs::create_directories(run_dir);
    const std::vector<std::string> env = host_env(web, dir, run_dir / "sanitizer");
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
    if (silent) {
      link->send_json({{"type", "ready"}, {"iceServers", relays}});
      ASSERT_TRUE(wait_until([&] { return host_log().find("the website offered 1 relay") != std::string::npos; }, 10s))
          << host_log();
    } else {
      link->send_json({{"type", "ready"}});
    }
    const std::string viewer_id = "s" + std::to_string(i);
    link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
    ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();
    {
      qm_test::ViewerSite viewer(*web.pages, link, viewer_id);
      const int heard_before = relay.heard();
      ASSERT_TRUE(browser.navigate(viewer.page_url()));
      ASSERT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 20s, 20ms)) << host_log();
      if (silent) {
        ASSERT_GT(relay.heard(), heard_before) << "the session asked the relay for no allocation\n" << host_log();
        ASSERT_EQ(host_log().find("relay allocation is ready"), std::string::npos) << host_log();
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto status = host.end_with(SIGTERM, 12s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      figures.push_back(std::string(silent ? "a request to end with a silent relay" : "a request to end without a relay") +
                        " (run " + std::to_string(i) + "): " + std::to_string(took.count()) + " ms");
      ASSERT_TRUE(status) << "run " << i << ": the host was still running after 12 s\n" << host_log();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "run " << i << ": the host ended with status " << *status << "\n" << host_log();
      EXPECT_EQ(sanitizer_reports(run_dir).substr(0, 3000), "") << "run " << i;
      (silent ? with_relay : without).push_back(took);
      if (silent) logs += "run " + std::to_string(i) + ":\n" + host_log();
    }
    (void)browser.navigate("about:blank");
  }
  std::string shown;
  for (auto& f : figures) {
    std::printf("%s\n", f.c_str());
    shown += f + "\n";
  }
  // The middle of each, so that one end slowed by the machine is not taken
  // for the relay's doing.
  auto middle = [](std::vector<std::chrono::milliseconds> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  ASSERT_EQ(with_relay.size(), std::size_t(kRuns));
  ASSERT_EQ(without.size(), std::size_t(kRuns));
  EXPECT_LE(middle(with_relay), middle(without) + kMargin) << shown << logs;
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
  const std::vector<std::string> env = host_env(web, dir, dir / "sanitizer");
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

// A TURN server as a hostile or broken one may answer: each allocation is
// granted `allocate_life` seconds and each refresh `refresh_life`, with the
// long-term credential's challenge and signature of a real one; it relays
// nothing.
class HostileRelay {
 public:
  HostileRelay(std::uint32_t allocate_life, std::uint32_t refresh_life)
      : allocate_life_(allocate_life), refresh_life_(refresh_life) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    const std::string in = "quill:relay.test:mere-relay";
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    key_.assign(reinterpret_cast<const char*>(md), len);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HostileRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int allocations() const { return allocations_; }
  // Refreshes that asked to keep the allocation (not the give-back at close).
  int refreshes() const { return refreshes_; }

 private:
  void loop() {
    namespace stun = ice::stun;
    std::vector<std::uint8_t> b(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      auto m = stun::decode(std::span<const std::uint8_t>(b.data(), static_cast<std::size_t>(n)));
      if (!m || m->cls != stun::Class::request) continue;
      const ice::SocketAddr peer(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      std::vector<std::uint8_t> out;
      if (!m->has(stun::attr::kMessageIntegrity) || !stun::check_integrity(*m, key_)) {
        stun::Builder e(m->method, stun::Class::error, m->transaction_id);
        const std::uint8_t code[] = {0, 0, 4, 1};
        e.add(stun::attr::kErrorCode, code);
        e.add_text(stun::attr::kRealm, "relay.test");
        e.add_text(stun::attr::kNonce, "n-1");
        out = e.bytes();
      } else {
        stun::Builder ok(m->method, stun::Class::success, m->transaction_id);
        if (m->method == stun::kMethodAllocate) {
          ++allocations_;
          ok.add_xor_address(stun::attr::kXorRelayedAddress, ice::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 9));
          ok.add_xor_address(stun::attr::kXorMappedAddress, peer);
          ok.add_u32(stun::attr::kLifetime, allocate_life_);
        } else if (m->method == stun::kMethodRefresh) {
          const stun::Attr* asked = m->get(stun::attr::kLifetime);
          bool give_back = asked && asked->value == std::vector<std::uint8_t>{0, 0, 0, 0};
          if (!give_back) ++refreshes_;
          ok.add_u32(stun::attr::kLifetime, give_back ? 0 : refresh_life_);
        }
        ok.add_integrity(key_);
        out = ok.bytes();
      }
      (void)sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  std::uint32_t allocate_life_, refresh_life_;
  std::string key_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> allocations_{0}, refreshes_{0};
  std::thread thread_;
};

// The host's UDP candidate ports, from what it sent the viewer.
std::vector<std::string> host_ports(const qm_test::ViewerSite& viewer) {
  std::set<std::string> out;
  static const std::regex cand(R"(\d+\.\d+\.\d+\.\d+ (\d+) typ host)");
  for (auto& t : viewer.host_texts())
    for (std::sregex_iterator it(t.begin(), t.end(), cand), end; it != end; ++it) out.insert((*it)[1].str());
  return {out.begin(), out.end()};
}

struct HostileCase {
  const char* name;
  std::uint32_t allocate_life, refresh_life;
  int refreshes;   // answered before the viewer is cut off
  bool relay_cut;  // the relays' answers are cut off with the viewer
  int relays = 1;  // 0: a session without a relay, to compare with
};

// For each case a fresh start of the program with hostile relays; a viewer
// connects (over the direct path: the relays carry nothing), is cut off the
// network until its session ends by itself, and then the program is asked
// to end. It must end at once, with code 0 and no leak report: as quickly
// as the same end of a session without a relay, taken before and after the
// cases on the same machine (the sanitized program's end alone took 3 s
// beside a loaded machine's other tests, where a quiet one ends it in 0.5 s).
void sessions_that_end_by_themselves(std::vector<HostileCase> cases, const std::string& tag) {
  // A give-back waiting on its relay held each end 4 s and more; without
  // one the ends differ by less than this.
  constexpr auto kMargin = 1500ms;
  const HostileCase plain{"without a relay", 0, 0, 0, false, 0};
  cases.insert(cases.begin(), plain);
  cases.push_back(plain);
  std::vector<std::chrono::milliseconds> ends;
  const std::string host_program = kNativeBuild + "/app/quillmere";
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "no nft";
  auto dir = fs::temp_directory_path() / ("quillmere-hostile-relay-" + tag + "-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));
  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(host_program, dir);
  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;
  std::vector<std::string> figures;
  std::string logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // Several relays at once: each one's give-back at the end waits on its
    // own answer.
    std::vector<std::unique_ptr<HostileRelay>> hostile;
    json relays = json::array();
    std::string relay_ports;
    for (int k = 0; k < c.relays; ++k) {
      hostile.push_back(std::make_unique<HostileRelay>(c.allocate_life, c.refresh_life));
      ASSERT_NE(hostile.back()->port(), 0);
      const std::string port = std::to_string(hostile.back()->port());
      relays.push_back({{"urls", {"turn:127.0.0.1:" + port + "?transport=udp"}}, {"username", "quill"}, {"credential", "mere-relay"}});
      relay_ports += (relay_ports.empty() ? "" : ", ") + port;
    }
    HostileRelay* relay = hostile.empty() ? nullptr : hostile.front().get();
    const fs::path run_dir = dir / ("run-" + std::to_string(i));
    fs::create_directories(run_dir);
    const std::vector<std::string> env = host_env(web, dir, run_dir / "sanitizer");
    qm_e2e::Child host;
    ASSERT_TRUE(host.start({program.string()}, run_dir / "host.log", env));
    auto host_log = [&] { return read_file(run_dir / "host.log") + read_file(dir / "app" / "quillmere.log"); };
    if (i == 0) {
      const std::string why = qm_e2e::sign_in();
      ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
    }
    auto link = web.agents.next_conn(60s);
    ASSERT_TRUE(link) << "the host did not connect\n" << host_log();
    ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << host_log();
    if (relay) {
      link->send_json({{"type", "ready"}, {"iceServers", relays}});
      ASSERT_TRUE(wait_until([&] { return host_log().find("the website offered") != std::string::npos; }, 10s))
          << host_log();
    } else {
      link->send_json({{"type", "ready"}});
    }
    const std::string viewer_id = "h" + std::to_string(i);
    auto sessions_ended = [&] {
      const std::string text = host_log(), line = "Quillmere process after a viewer session";
      std::size_t n = 0;
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    const std::size_t ended_before = sessions_ended();
    link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
    ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();
    {
      qm_test::ViewerSite viewer(*web.pages, link, viewer_id);
      ASSERT_TRUE(browser.navigate(viewer.page_url()));
      ASSERT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 30s, 20ms)) << host_log();
      if (relay) {
        ASSERT_TRUE(wait_until([&] { return relay->allocations() > 0; }, 10s)) << host_log();
      }
      if (c.refreshes > 0) {
        ASSERT_TRUE(wait_until([&] { return relay->refreshes() >= c.refreshes; }, 45s, 100ms))
            << "no refresh came\n" << host_log();
      }
      const auto ports = host_ports(viewer);
      ASSERT_FALSE(ports.empty());
      std::string list;
      for (auto& p : ports) list += (list.empty() ? "" : ", ") + p;
      std::string cut = "nft add table ip qmhostile && nft add chain ip qmhostile in '{ type filter hook input priority 0; }' && "
                        "nft add rule ip qmhostile in udp dport '{ " + list + " }' drop";
      if (c.relay_cut && relay) cut += " && nft add rule ip qmhostile in udp sport '{ " + relay_ports + " }' drop";
      ASSERT_EQ(std::system(cut.c_str()), 0);
      const bool gone = wait_until([&] { return sessions_ended() > ended_before; }, 60s, 100ms);
      (void)std::system("nft delete table ip qmhostile");
      ASSERT_TRUE(gone) << "the cut-off session did not end\n" << host_log();
    }
    (void)browser.navigate("about:blank");
    const auto t0 = std::chrono::steady_clock::now();
    auto status = host.end_with(SIGTERM, 12s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    figures.push_back(std::string(c.name) + ": the end took " + std::to_string(took.count()) + " ms, " +
                      std::to_string(relay ? relay->refreshes() : 0) + " refreshes answered");
    ASSERT_TRUE(status) << "the host was still running after 12 s\n" << host_log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << host_log();
    EXPECT_EQ(sanitizer_reports(run_dir).substr(0, 4000), "");
    ends.push_back(took);
    if (relay) logs += std::string(c.name) + ":\n" + host_log();
  }
  std::string shown;
  for (auto& f : figures) {
    std::printf("%s\n", f.c_str());
    shown += f + "\n";
  }
  if (ends.size() != cases.size()) return;
  // The slower of the two ends without a relay, so that one slowed by the
  // machine is not taken for a relay's doing.
  const auto without = std::max(ends.front(), ends.back());
  for (std::size_t i = 1; i + 1 < ends.size(); ++i)
    EXPECT_LE(ends[i], without + kMargin) << cases[i].name << "\n" << shown << logs;
  browser.stop();
  if (!::testing::Test::HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Relays that give allocations no time or one second: the session ends
// before any refresh, with the relays answering its give-backs or not.
TEST(Ends, ASessionEndedByItselfBesideHostileRelaysLeavesNothing) {
  sessions_that_end_by_themselves({{"three allocations of 1 s, the relays cut off too", 1, 1, 0, true, 3},
                                   {"an allocation of 1 s, the relay cut off too", 1, 1, 0, true},
                                   {"an allocation of no lifetime", 0, 0, 0, false},
                                   {"an allocation of 1 s", 1, 1, 0, false}},
                                  "grant");
}

// Relays that answer refreshes with one second or none.
TEST(Ends, ASessionEndedByItselfAfterHostileRefreshesLeavesNothing) {
  sessions_that_end_by_themselves({{"refreshes granted 1 s", 1, 1, 1, false}, {"a refresh granted no lifetime", 1, 0, 1, false}},
                                  "refresh");
}

}  // namespace
