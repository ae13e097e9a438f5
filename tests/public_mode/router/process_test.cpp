// The built program against the test gateway on the test LAN: the stale
// mapping of an earlier run goes at start, the media port is mapped while a
// viewer is connected and removed when the last one leaves, and Ctrl-C
// removes it before the program ends, as log-off and shut-down do under
// wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/blocking_socket.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/test_site.hpp"
#include "tests/support/test_site_ws.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t PAGE_PORT = 18740;
const std::string PAGE = "http://127.0.0.1:18740";

fs::path program() { return build_path(QM_PROGRAM); }

template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One exchange with the host's local page, as its own form would send it.
std::optional<std::string> page_request(const std::string& method, const std::string& path, const std::string& body = {}) {
  auto s = platform::net::Socket::open_tcp(false);
  if (!s) return std::nullopt;
  constexpr std::uint32_t LOOPBACK = 0x7f000001;
  if (!s->connect_within(platform::net::Addr::v4(LOOPBACK, PAGE_PORT), 2s)) return std::nullopt;
  (void)s->set_send_timeout(5s);
  (void)s->set_recv_timeout(15s);
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:18740\r\nConnection: close\r\n";
  if (method == "POST")
    r += "Origin: " + PAGE + "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = r;
  while (!rest.empty()) {
    auto n = s->send(rest);
    if (!n || *n == 0) return std::nullopt;
    rest.remove_prefix(*n);
  }
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = s->recv(buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  if (got.empty()) return std::nullopt;
  return got;
}

std::string form_escape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

#ifdef _WIN32
// Ctrl-C reaches every process of the console, this test's own included.
BOOL WINAPI keep_running(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }
#endif

struct Host {
  TempDir d;
  fs::path prog = d.path / "prog", local = d.path / "local";
  fs::path exe = prog / program().filename();
  fs::path log = prog / "quillmere.log";
  fs::path ca = d.path / "ca.pem";
  std::unique_ptr<Child> child;

  bool start(const std::string& site, const std::string& ca_pem) {
    fs::create_directories(prog);
    fs::create_directories(local);
    fs::copy_file(program(), exe);
    std::ofstream(ca, std::ios::binary) << ca_pem;
    SpawnOptions o;
#ifdef _WIN32
    o.env["QUILLMERE_TEST_NOT_ELEVATED"] = "1";
#else
    o.env["QUILLMERE_TEST_ELEVATED"] = std::nullopt;
    o.env["QUILLMERE_TEST_NOT_ELEVATED"] = std::nullopt;
#endif
    o.env["LOCALAPPDATA"] = local.string();
    o.env["QUILLMERE_TEST_NO_BROWSER"] = "1";
    o.env["VELL_PUBLIC_SITE"] = site;
    o.env["QUILLMERE_TEST_TRUST_ANCHOR"] = ca.string();
    o.stdout_file = d.path / "stdout.txt";
    child = Child::start(exe, o);
    return child != nullptr;
  }
  std::string text() const { return read_all(log) + read_all(d.path / "stdout.txt"); }
  bool says(const std::string& line, std::size_t times = 1, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return count_of(text(), line) >= times; }, limit);
  }
  // Ctrl-C as a person at the console gives it.
  bool interrupt() {
#ifdef _WIN32
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
    child->interrupt();
    return true;
#endif
  }
};

bool mapped_here(test_gateway::Gateway& gw) {
  for (const auto& e : gw.entries())
    if (e.external_port == "18741" && e.internal_client == test_gateway::HOST_IP) return true;
  return false;
}

// The program against the test gateway: started, signed in through its page
// with asking before a viewer switched off and the router port on, and its
// link to the website open.
struct Started : ::testing::Test {
  test_gateway::Gateway gw;
  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  Host host;
  std::shared_ptr<qm_test::AgentConn> web;

  void SetUp() override {
    if (!test_gateway::on_test_lan()) GTEST_SKIP() << "needs the test LAN of tests/support/lan-netns";
    ASSERT_TRUE(gw.started());
    // What an earlier run left behind goes at start.
    gw.add_entry({"", "18741", "UDP", "18741", test_gateway::HOST_IP, "1", "Quillmere", "3600"});
    site.on("/api/agent/enroll", qm_test::Reply::http(200,
                                                      json{{"token", std::string(64, 'a')},
                                                           {"computerId", "test-computer"},
                                                           {"apiToken", std::string(64, 'b')},
                                                           {"name", "Test computer"}}
                                                          .dump(),
                                                      {{"Content-Type", "application/json"}}));
    ASSERT_TRUE(host.start(site.url("127.0.0.1"), site.ca_pem()));
    EXPECT_TRUE(wait_until([&] { return gw.entries().empty(); }, 60s)) << host.text();

    std::optional<std::string> home;
    ASSERT_TRUE(wait_until([&] { return (home = page_request("GET", "/")).has_value(); }, 60s)) << host.text();
    std::smatch m;
    static const std::regex key_field(R"re(name="k" value="([^"]*)")re");
    ASSERT_TRUE(std::regex_search(*home, m, key_field)) << *home;
    const std::string k = "k=" + form_escape(m[1].str());
    ASSERT_TRUE(page_request("POST", "/enroll", k + "&email=person%40example.test&password=a-test-password"));
    ASSERT_TRUE(page_request("POST", "/ask", k));
    ASSERT_TRUE(page_request("POST", "/upnp", k));
    EXPECT_TRUE(host.says("A router port will be opened while someone is connected.")) << host.text();

    web = agents.next_conn(60s);
    ASSERT_TRUE(web) << host.text();
    ASSERT_EQ(web->next_of_type("hello", 20s).value("type", ""), "hello");
  }
  // A viewer engages: the port is mapped to this computer.
  void engage(const std::string& viewer, std::size_t opened_lines) {
    web->send_json({{"type", "engage"}, {"viewer", viewer}});
    ASSERT_EQ(web->next_of_type("armed", 30s).value("viewer", ""), viewer) << host.text();
    ASSERT_TRUE(wait_until([&] { return mapped_here(gw); }, 20s)) << host.text();
    ASSERT_TRUE(host.says("The router opened UDP 18741.", opened_lines)) << host.text();
  }
};

// A console of this test's own, made before anything else of the test
// runs: the program needs one to get Ctrl-C, and a test run under wine has
// none until it makes one (wine needs a display for it).
struct OwnConsole {
  bool made = true;
  OwnConsole() {
#ifdef _WIN32
    FreeConsole();
    made = AllocConsole();
    if (made) SetConsoleCtrlHandler(keep_running, TRUE);
#endif
  }
};

// The same, the program sharing the console from its start.
struct StartedWithConsole : OwnConsole, Started {
  void SetUp() override {
    if (!made) GTEST_SKIP() << "no console could be made here";
    Started::SetUp();
  }
};

TEST_F(StartedWithConsole, MapsForViewersAndRemovesTheMappingAtCtrlC) {
  engage("v1", 1);

  // The last viewer leaves: the mapping goes.
  web->send_json({{"type", "release"}, {"viewer", "v1"}});
  EXPECT_TRUE(wait_until([&] { return gw.entries().empty(); }, 20s)) << host.text();
  EXPECT_TRUE(host.says("The router port was closed.")) << host.text();

  // Another viewer, then Ctrl-C: the mapping goes before the program ends.
  engage("v2", 2);
  ASSERT_TRUE(host.interrupt());
  auto code = host.child->wait_for(15s);
  ASSERT_TRUE(code) << "still running after Ctrl-C\n" << host.text();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(gw.entries().empty());
  auto calls = gw.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DeletePortMapping");
  EXPECT_TRUE(host.says("The router port was closed.", 2, 1s)) << host.text();
}

#ifdef _WIN32
BOOL CALLBACK find_host_tray(HWND h, LPARAM out) {
  wchar_t name[32] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != GetCurrentProcessId() && GetClassNameW(h, name, 32) > 0 && std::wstring_view(name) == L"QuillmereTray") {
    *reinterpret_cast<HWND*>(out) = h;
    return FALSE;
  }
  return TRUE;
}

// A program for Windows has no console: log-off and shut-down reach it only
// through its top-level windows, as the system asks them whether the session
// may end. The mapping is gone before the tray's window answers.
TEST_F(Started, LogOffAndShutDownRemoveTheMappingBeforeTheTrayAnswers) {
  engage("v1", 1);
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        EnumWindows(find_host_tray, reinterpret_cast<LPARAM>(&tray));
        return tray != nullptr;
      },
      10s))
      << "no top-level window of the program's tray";
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(answer, TRUE);
  EXPECT_TRUE(gw.entries().empty()) << "the mapping was still there when the window answered";
  auto calls = gw.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DeletePortMapping");
  EXPECT_TRUE(host.says("The router port was closed.", 1, 2s)) << host.text();
  // The session then ends: nothing is left to remove, and nothing is sent.
  const auto before = gw.calls().size();
  ASSERT_TRUE(SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(gw.calls().size(), before);
}

// Another program refuses the end after the tray let it happen: the system
// tells the tray that the session goes on, and the viewer still connected
// gets the mapping back. An end that then comes for real still removes it
// before the tray answers. Log-off and shut-down alike, each called off
// twice.
TEST_F(Started, ACancelledLogOffOrShutDownPutsTheMappingBack) {
  engage("v1", 1);
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        EnumWindows(find_host_tray, reinterpret_cast<LPARAM>(&tray));
        return tray != nullptr;
      },
      10s))
      << "no top-level window of the program's tray";
  DWORD_PTR answer = 0;
  for (LPARAM how : {LPARAM(ENDSESSION_LOGOFF), LPARAM(0)}) {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, how, SMTO_BLOCK, 10000, &answer));
      EXPECT_EQ(answer, TRUE);
      EXPECT_TRUE(gw.entries().empty()) << "the mapping was still there when the window answered";
      ASSERT_TRUE(SendMessageTimeoutW(tray, WM_ENDSESSION, FALSE, how, SMTO_BLOCK, 10000, &answer));
      EXPECT_TRUE(wait_until([&] { return mapped_here(gw); }, 15s))
          << "the session went on without its mapping (" << (how ? "log-off" : "shut-down") << ", round " << round
          << ")\n"
          << host.text();
    }
  }
  // The end for real.
  ASSERT_TRUE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(answer, TRUE);
  EXPECT_TRUE(gw.entries().empty()) << "the mapping was still there when the window answered";
  auto calls = gw.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DeletePortMapping");
  const auto before = gw.calls().size();
  ASSERT_TRUE(SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(gw.calls().size(), before);
  EXPECT_TRUE(gw.entries().empty());
}
#endif

}  // namespace
