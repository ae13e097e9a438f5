#pragma once
// A local server run in a user namespace without a uid map, tried from
// outside: this test program runs again under `unshare -U` as a helper that
// serves until told to stop, and the callers are this program (root) and a
// child acting as "nobody". In such a namespace every account outside reads
// as the overflow uid, which is the server's own uid there too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/idle_crowd.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

// The helper's side: once the server is up on `port`, says so and waits for
// the stop file (a minute at most). Does nothing outside a helper run.
inline bool serve_as_helper(std::uint16_t port) {
  const char* port_file = std::getenv("QM_HELPER_PORT_FILE");
  const char* stop_file = std::getenv("QM_HELPER_STOP_FILE");
  if (!port_file || !stop_file) return false;
  std::ofstream(std::string(port_file) + ".part") << port;
  std::filesystem::rename(std::string(port_file) + ".part", port_file);
  for (int i = 0; i < 600 && !std::filesystem::exists(stop_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

namespace unmapped_detail {
// A request sent by a "nobody" child with bare system calls; the status of
// the answer, 0 when the server closed without one, -1 when none came in 5 s.
inline int status_as_nobody(std::uint16_t port, const std::string& request) {
  std::vector<char> reply(4096, 0);
  crowd_detail::NobodyChild child([&] {
    using namespace crowd_detail;
    int fd = connect_loopback(port);
    if (fd < 0) {
      say("status ", 1000);
      return;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t have = 0;
    const long long end = now_ns() + 5000000000LL;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const long long left = end - now_ns();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1000000)) <= 0) {
        say("status ", 999);
        return;
      }
      ssize_t n = ::recv(fd, reply.data() + have, reply.size() - 1 - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have >= 12) break;
    }
    std::size_t code = 0;
    if (have >= 12 && reply[0] == 'H')
      code = static_cast<std::size_t>((reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0'));
    say("status ", code);
  });
  const auto n = child.number_after("status ");
  return n == 999 ? -1 : static_cast<int>(n);
}
}  // namespace unmapped_detail

// The status of an answer from the server: 0 when it closed without one, -1
// when none came in time.
inline int status_of(std::uint16_t port, const std::string& request) {
  auto got = timed_request(port, request, std::chrono::milliseconds(5000));
  if (!got) return -1;
  if (got->size() < 12 || got->rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(got->substr(9, 3));
}

// Runs `helper_test` of this program under `unshare -U` and sends it each
// request, from this program and as "nobody". `refused` says whether a
// status is the server's refusal; the helper's output must contain `said`.
template <class Refused>
void expect_unmapped_host_refuses(const std::string& helper_test, const std::vector<std::string>& requests,
                                  Refused refused, const std::string& said) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  if (std::system("unshare -U true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
  TempDir dir;
  SpawnOptions o;
  o.args = {"-U", std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + helper_test};
  o.env["QM_HELPER_PORT_FILE"] = (dir.path / "port").string();
  o.env["QM_HELPER_STOP_FILE"] = (dir.path / "stop").string();
  o.stdout_file = dir.path / "out";
  auto child = Child::start("/usr/bin/unshare", o);
  ASSERT_TRUE(child);
  for (int i = 0; i < 300 && !std::filesystem::exists(dir.path / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint16_t port = 0;
  std::ifstream(dir.path / "port") >> port;
  ASSERT_NE(port, 0) << read_all(dir.path / "out");
  for (const auto& r : requests) {
    const int mine = status_of(port, r), nobodys = unmapped_detail::status_as_nobody(port, r);
    EXPECT_TRUE(refused(mine)) << "this program's request got " << mine << ":\n" << r;
    EXPECT_TRUE(refused(nobodys)) << "nobody's request got " << nobodys << ":\n" << r;
  }
  std::ofstream(dir.path / "stop") << "stop";
  child->wait_for(std::chrono::seconds(20));
  const std::string out = read_all(dir.path / "out");
  EXPECT_NE(out.find(said), std::string::npos) << out;
}

}  // namespace test_support
