// Starting, stopping and restarting the door on its fixed ports.
#include "tests/door/fixture.hpp"

namespace door_test {
namespace {

class Start : public DoorRuntime {
 protected:
  void TearDown() override { start(false, ""); }
  std::string start(bool on, std::string token) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rt->block_on(door::start(on, std::move(token)));
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }
  static Answer health(std::uint16_t port, const std::string& token) {
    return call(port, "GET", "/health", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + token}});
  }
};

TEST_F(Start, StartStopAndRestart) {
  const std::string t1(64, 'a'), t2(64, 'b');
  EXPECT_EQ(start(true, ""), "") << "programs on without a token count as off";
  EXPECT_FALSE(door::running_port());
  EXPECT_EQ(start(true, t1), "Programs on this computer can connect at http://127.0.0.1:18742\n");
  ASSERT_EQ(door::running_port(), 18742);
  EXPECT_EQ(health(18742, t1).status, 200u);
  EXPECT_EQ(start(true, t1), "") << "nothing changed, nothing restarts";
  // A new token restarts the door, on the same port, and the old token is out.
  EXPECT_EQ(start(true, t2), "Programs on this computer can connect at http://127.0.0.1:18742\n");
  EXPECT_EQ(health(18742, t1).status, 401u);
  EXPECT_EQ(health(18742, t2).status, 200u);
  EXPECT_EQ(start(false, t2), "Programs on this computer are off.\n");
  EXPECT_FALSE(door::running_port());
  EXPECT_EQ(health(18742, t2).status, 0u) << "nothing listens any more";
  EXPECT_EQ(start(false, ""), "") << "off again: nothing to say";
}

TEST_F(Start, TakenPortsAreSkipped) {
  qm::asio::io_context io;
  std::vector<std::unique_ptr<qm::asio::ip::tcp::acceptor>> held;
  auto hold = [&](std::uint16_t port) {
    held.push_back(std::make_unique<qm::asio::ip::tcp::acceptor>(io));
    ASSERT_FALSE(platform::peer_user::listen_loopback(*held.back(), port)) << port;
  };
  hold(18742);
  EXPECT_EQ(start(true, std::string(64, 'c')), "Programs on this computer can connect at http://127.0.0.1:18743\n");
  EXPECT_EQ(health(18743, std::string(64, 'c')).status, 200u);
  start(false, "");
  for (std::uint16_t p = 18743; p <= 18749; ++p) hold(p);
  const std::string out = start(true, std::string(64, 'd'));
  // The system's words for the last port's failure, or ours where it has none.
#ifdef _WIN32
  EXPECT_EQ(out.rfind("Quillmere could not open the local program door: ", 0), 0u) << out;
  EXPECT_EQ(out.find("Unknown error"), std::string::npos) << out;
  EXPECT_EQ(out.find("system error"), std::string::npos) << out;
#else
  EXPECT_EQ(out, "Quillmere could not open the local program door: Address already in use\n");
#endif
  EXPECT_FALSE(door::running_port());
}

TEST(Serve, OnlyOnLoopback) {
  qm::asio::io_context io;
  qm::asio::ip::tcp::acceptor a(io, {qm::asio::ip::make_address_v4("0.0.0.0"), 0});
  auto h = door::serve(std::move(a), "t");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "the program door only listens on this computer");
}

}  // namespace
}  // namespace door_test
