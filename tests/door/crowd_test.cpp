// Many idle connections to the door, from another account or from this one,
// and bursts of connects: this user's programs are still answered at once.
#include <chrono>
#include <iostream>

#include "tests/door/fixture.hpp"
#include "tests/support/idle_crowd.hpp"
#ifndef _WIN32
#include "tests/support/unmapped_host.hpp"
#endif

namespace door_test {
namespace {


class Crowded : public DoorFixture {
 protected:
  std::string health() const {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           token + "\r\nConnection: close\r\n\r\n";
  }
  // A few requests of this user's, each answered within a second.
  void expect_owner_served(const char* what) {
    test_support::expect_owner_served(port, health(), what, test_support::BEHIND_A_CROWD);
  }
};

#ifndef _WIN32
TEST_F(Crowded, AnotherAccountsIdleConnectionsAreAnsweredAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test_support::ForeignCrowd crowd(port, 3000);
  ASSERT_EQ(crowd.held(), 3000u);
  expect_owner_served("3000 idle connections of nobody");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(crowd.ended(), 3000u) << "each is refused at once, not after its header wait";
}

// Connections of another account whose owner is not yet known took the
// places of this user's, and closed them before their check ended.
TEST_F(Crowded, AnotherAccountsBurstOfConnectsLeavesThisUserServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test_support::expect_owner_served_in_burst(port, health(), 2000, "2000 connects a second of nobody");
}

// The door of a helper run of this program (see `unmapped_host.hpp`).
TEST_F(Crowded, DISABLED_ServesUntilStopped) {
  if (!test_support::serve_as_helper(port)) GTEST_SKIP() << "a helper";
}

// A host in a user namespace with no uid map sees every other account as the
// overflow uid, its own: it can tell no caller apart and refuses them all.
TEST_F(Crowded, AHostInAUserNamespaceWithoutAMapRefusesEveryCaller) {
  const std::string host = "Host: 127.0.0.1\r\n", auth = "Authorization: Bearer " + token + "\r\n",
                    end = "Connection: close\r\n\r\n";
  const std::vector<std::string> shapes = {
      "GET /health HTTP/1.1\r\n" + host + auth + end,
      "POST /agents HTTP/1.1\r\n" + host + auth + "Content-Type: application/json\r\nContent-Length: 2\r\n" + end + "{}",
      "OPTIONS /click HTTP/1.1\r\n" + host + "Origin: http://localhost:3000\r\n" + end,
      "GET /health HTTP/1.1\r\n" + host + end,
      "GET /nothing HTTP/1.1\r\n" + host + auth + end,
      "POST /click HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n" + end + "{}",
      "GET /health HTTP/1.0\r\n" + auth + "\r\n",
  };
  test_support::expect_unmapped_host_refuses(
      "Crowded.DISABLED_ServesUntilStopped", shapes, [](int status) { return status == 403; },
      "The program door cannot tell which program is calling (this program runs as the account");
  // Outside such a namespace the same requests of this program are served.
  EXPECT_EQ(test_support::status_of(port, shapes[0]), 200);
}
#else
CROWD_HELPER_TEST()

// Wine has one account: the burst is another program of this user's.
TEST_F(Crowded, AnotherProgramsBurstOfConnectsLeavesThisUserServed) {
  test_support::expect_owner_served_in_burst(port, health(), 1200, "1200 connects a second of another program");
}
#endif

// Connect floods from other programs: of another account natively, of this
// one under Wine, which has one account. The owner's requests are answered
// within the promised time whatever each connect does.
TEST_F(Crowded, FloodsOfConnectsFromOtherProgramsLeaveThisUserServed) {
  // QM_FLOOD_ROW=n tries the one row, for measuring.
  const char* only = std::getenv("QM_FLOOD_ROW");
  for (std::size_t row = 0; row < std::size(test_support::FLOODS); ++row) {
    const auto& f = test_support::FLOODS[row];
    if (only && *only && std::to_string(row) != only) continue;
#ifndef _WIN32
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
#endif
    test_support::expect_owner_served_in_flood(port, health(), f.processes, f.per_second, f.kind, "the door",
                                                 f.linux_flooder);
  }
}

TEST_F(Crowded, ThisAccountsIdleConnectionsMakeRoomForNewOnes) {
  const std::size_t n = test_support::OWN_CROWD;
  test_support::IdleCrowd crowd(port, n);
  ASSERT_EQ(crowd.held(), n);
  expect_owner_served("idle connections of this user");
  std::this_thread::sleep_for(300ms);
  // The oldest went, the newest are held.
  EXPECT_GE(crowd.ended(), n - 256);
  EXPECT_LT(crowd.ended(), n);
}

}  // namespace
}  // namespace door_test
