// Many idle connections to the door, from another account or from this one:
// this user's programs are still answered at once.
#include <chrono>
#include <iostream>

#include "tests/door/fixture.hpp"
#include "tests/support/idle_crowd.hpp"

namespace door_test {
namespace {


class Crowded : public DoorFixture {
 protected:
  // A few requests of this user's, each answered within a second.
  void expect_owner_served(const char* what) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    test_support::expect_owner_served(port, req, what);
  }
};

#ifndef _WIN32
CROWD_HELPER_TEST()

TEST_F(Crowded, AnotherAccountsIdleConnectionsAreAnsweredAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test_support::ForeignCrowd crowd(port, 3000);
  ASSERT_EQ(crowd.held(), 3000u);
  expect_owner_served("3000 idle connections of nobody");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(crowd.ended(), 3000u) << "each is refused at once, not after its header wait";
}
#endif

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
