// A direct path that comes to carry packets only from the viewer to the
// host, tried against the whole host with headless Chromium as the viewer
// and coturn as the relay, in a network namespace the test makes, with
// nftables dropping what the host sends on the direct path. Chromium goes
// over to the relay and goes on nominating the direct pair it ranks higher;
// the host must follow it to the relay once and stay there, not flip back
// with every nomination into a direction nothing arrives from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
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

// coturn's ports: its listening port and the relayed range, below the
// system's ephemeral ports, so that every other UDP port is a direct path's.
constexpr int kRelayPort = 3478;
constexpr int kRelayedLow = 20000, kRelayedHigh = 20100;
const char* kSwitch = "Quillmere session: the connection is now: ";

bool page_reports(const qm_test::ViewerSite& v, const std::string& key, const std::string& value) {
  for (auto& j : v.reports())
    if (j.is_object() && j.value(key, "") == value) return true;
  return false;
}

// The ports of the host's own UDP candidates, from what it sent the viewer.
std::set<int> host_ports(const qm_test::ViewerSite& viewer) {
  std::set<int> out;
  static const std::regex cand(R"(\d+\.\d+\.\d+\.\d+ (\d+) typ host)");
  for (auto& t : viewer.host_texts())
    for (std::sregex_iterator it(t.begin(), t.end(), cand), end; it != end; ++it) out.insert(std::stoi((*it)[1].str()));
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool nft(const std::string& cmd) { return std::system(("nft " + cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(OneWay, APathThatCarriesOnlyTheViewersPacketsDoesNotTakeTheHostBack) {
  const std::string host_program = kNativeBuild + "/app/quillmere";
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (std::system("command -v turnserver >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs coturn and nftables";
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = fs::temp_directory_path() / ("quillmere-one-way-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));

  qm_e2e::Child relay;
  ASSERT_TRUE(relay.start({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                           "--listening-port=" + std::to_string(kRelayPort), "--lt-cred-mech",
                           "--user=quill:mere-relay", "--realm=relay.test", "--allow-loopback-peers", "--no-cli",
                           "--no-dtls", "--no-tls", "--min-port=" + std::to_string(kRelayedLow),
                           "--max-port=" + std::to_string(kRelayedHigh), "--log-file=stdout", "--simple-log",
                           "--no-stun-backward-compatibility"},
                          dir / "coturn.log"));
  ASSERT_TRUE(wait_until(
      [] { return qm_e2e::run("ss -lun").find("127.0.0.1:" + std::to_string(kRelayPort)) != std::string::npos; }, 10s,
      50ms))
      << read_file(dir / "coturn.log");
  // What goes to or comes from the relay always passes; the rest of UDP is
  // the direct path, which the chain "cut" decides on. (One rule of several
  // "!=" matches would not do: nft folds adjacent port matches into one.)
  // The direct path is cut both ways at first, so that the session hands
  // out the relay addresses and comes up through the relay.
  ASSERT_TRUE(nft("add table inet qm_one_way"));
  ASSERT_TRUE(nft("'add chain inet qm_one_way out { type filter hook output priority 0; }'"));
  ASSERT_TRUE(nft("add chain inet qm_one_way cut"));
  const std::string relayed = std::to_string(kRelayedLow) + "-" + std::to_string(kRelayedHigh);
  for (const std::string& m : {"sport " + std::to_string(kRelayPort), "dport " + std::to_string(kRelayPort),
                              "sport " + relayed, "dport " + relayed})
    ASSERT_TRUE(nft("add rule inet qm_one_way out udp " + m + " accept"));
  ASSERT_TRUE(nft("add rule inet qm_one_way out meta l4proto udp jump cut"));
  ASSERT_TRUE(nft("add rule inet qm_one_way cut drop"));

  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(host_program, dir);
  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;
  std::vector<std::string> env = web.host_env();
  env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
  qm_e2e::Child host;
  ASSERT_TRUE(host.start({program.string()}, dir / "host.log", env));
  auto host_log = [&] { return qm_e2e::host_log(dir); };
  const std::string why = qm_e2e::sign_in();
  ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
  auto link = web.agents.next_conn(60s);
  ASSERT_TRUE(link) << "the host did not connect\n" << host_log();
  ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << host_log();
  const json relays = json::array({{{"urls", {"turn:127.0.0.1:" + std::to_string(kRelayPort) + "?transport=udp"}},
                                    {"username", "quill"},
                                    {"credential", "mere-relay"}}});
  link->send_json({{"type", "ready"}, {"iceServers", relays}});
  link->send_json({{"type", "engage"}, {"viewer", "w1"}});
  ASSERT_TRUE(link->next_of_type("armed", 20s).is_object()) << host_log();

  qm_test::ViewerSite viewer(*web.pages, link, "w1");
  std::string ice = relays.dump();
  std::string query = "?ice=";
  for (unsigned char ch : ice) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(ch)) query += static_cast<char>(ch);
    else query += std::string("%") + hex[ch >> 4] + hex[ch & 15];
  }
  ASSERT_TRUE(browser.navigate(viewer.page_url(query)));
  ASSERT_TRUE(wait_until([&] { return page_reports(viewer, "state", "connected"); }, 30s, 50ms)) << host_log();
  ASSERT_NE(host_log().find("Sending the relay addresses now"), std::string::npos) << host_log();

  // Open the direct path: the viewer moves over to it, and the host with it.
  ASSERT_TRUE(nft("flush chain inet qm_one_way cut"));
  ASSERT_TRUE(wait_until([&] { return host_log().find(std::string(kSwitch) + "Direct connection.") != std::string::npos; },
                         30s, 100ms))
      << "the session never went direct\n"
      << host_log();

  // Now only what the host sends on it is lost.
  const auto ports = host_ports(viewer);
  ASSERT_FALSE(ports.empty()) << host_log();
  std::string set;
  for (int p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
  ASSERT_TRUE(nft("add rule inet qm_one_way cut udp sport '{ " + set + " }' drop"));
  const std::size_t mark = host_log().size();
  std::this_thread::sleep_for(20s);
  const std::string after = host_log().substr(mark);
  const std::size_t switches = count_of(after, kSwitch);
  std::printf("path switches in the 20 s after the host's direct sends were cut: %zu\n", switches);
  EXPECT_EQ(count_of(after, std::string(kSwitch) + "Through the relay."), 1u) << after;
  EXPECT_LE(switches, 1u) << after;
  EXPECT_FALSE(page_reports(viewer, "state", "failed")) << after;
  EXPECT_EQ(after.find("Ending the session"), std::string::npos) << after;

  nft("delete table inet qm_one_way");
  browser.stop();
  host.stop();
  relay.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
