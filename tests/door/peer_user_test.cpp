#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "platform/peer_user.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace asio = qm::asio;
using tcp = asio::ip::tcp;

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  Listener() {
    auto ec = platform::peer_user::listen_loopback(acceptor, 0);
    EXPECT_FALSE(ec) << ec.message();
    port = acceptor.local_endpoint().port();
  }
};

TEST(PeerUser, ACallerOfThisProgramIsTheSameUser) {
  Listener l;
  tcp::socket client(l.io);
  client.connect({asio::ip::make_address_v4("127.0.0.1"), l.port});
  tcp::socket accepted = l.acceptor.accept();
  auto r = platform::peer_user::same_user(accepted);
#ifdef _WIN32
  if (!r && r.error().text == "the system does not tell which program holds the other end") {
    // Wine lists the connection without its owner: refused, unless the test
    // build's switch takes such callers for this user's.
    _putenv_s("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER", "1");
    r = platform::peer_user::same_user(accepted);
    _putenv_s("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER", "");
  }
#endif
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(*r);
}

// This user's callers, checked as the local servers check them, while other
// loopback connections are opened and closed beside them as fast as they go:
// a table read that races the churn must not refuse one of them.
TEST(PeerUser, ThisUsersCallersAreFoundAmongChurningConnections) {
#ifdef _WIN32
  // Wine lists connections without their owners.
  _putenv_s("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER", "1");
#endif
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::vector<std::thread> churn;
#ifdef _WIN32
  // Every socket call goes through the wine server, which the table's
  // reading shares: a lighter churn keeps the test to seconds.
  constexpr int kThreads = 2;
  constexpr std::size_t kOpen = 8;
  constexpr auto kPause = std::chrono::milliseconds(10);
#else
  constexpr int kThreads = 4;
  constexpr std::size_t kOpen = 16;
  constexpr auto kPause = std::chrono::milliseconds(2);
#endif
  for (int t = 0; t < kThreads; ++t)
    churn.emplace_back([&] {
      Listener other;
      std::deque<std::pair<tcp::socket, tcp::socket>> open;
      for (int i = 0; !stop; ++i) {
        qm::error_code ec;
        tcp::socket c(other.io);
        c.connect({asio::ip::make_address_v4("127.0.0.1"), other.port}, ec);
        if (ec) continue;
        tcp::socket s = other.acceptor.accept(ec);
        if (ec) continue;
        open.emplace_back(std::move(c), std::move(s));
        ++churned;
        if (open.size() > kOpen) {
          auto& [a, b] = open.front();
          // Most go with a reset, which leaves nothing behind; natively
          // every eighth is closed in order and leaves its closed end in the
          // table for a while. Wine's reading of the table searches every
          // wine process's handles for each row, so there the closed ends
          // are left out and the table only changes all the time.
#ifdef _WIN32
          a.set_option(asio::socket_base::linger(true, 0), ec);
#else
          if (i % 8) a.set_option(asio::socket_base::linger(true, 0), ec);
#endif
          a.close(ec);
          b.close(ec);
          open.pop_front();
        }
        std::this_thread::sleep_for(kPause);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Listener l;
  platform::peer_user::OwnerChecks owners(l.io.get_executor());
  int refused = 0;
  std::string why;
  std::chrono::milliseconds longest{0};
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    tcp::socket client(l.io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), l.port});
    tcp::socket accepted = l.acceptor.accept();
    qm::Result<bool> got = qm::fail("not answered");
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        l.io, [&]() -> qm::Task<void> { got = co_await owners.check(accepted); }, asio::detached);
    l.io.run();
    l.io.restart();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    if (!got || !*got) {
      ++refused;
      why = got ? std::string("another account's") : got.error().text;
    }
  }
  stop = true;
  for (auto& t : churn) t.join();
#ifdef _WIN32
  _putenv_s("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER", "");
#endif
  std::printf("%d rounds beside %ld churned connections; the longest check took %lld ms\n", kRounds, churned.load(),
              static_cast<long long>(longest.count()));
  EXPECT_EQ(refused, 0) << why;
}

TEST(PeerUser, SocketsThatAreNoAcceptedLoopbackConnectionAreErrors) {
  Listener l;
  // A listener has no other end.
  EXPECT_FALSE(platform::peer_user::same_user(static_cast<platform::peer_user::Socket>(l.acceptor.native_handle())));
  tcp::socket unconnected(l.io);
  unconnected.open(tcp::v4());
  EXPECT_FALSE(platform::peer_user::same_user(unconnected));
}

TEST(PeerUser, NoSecondListenerTakesTheHeldPortEvenWithAddressReuse) {
  Listener l;
  asio::io_context io;
  tcp::acceptor again(io);
  EXPECT_TRUE(platform::peer_user::listen_loopback(again, l.port));
  EXPECT_FALSE(again.is_open());
  // A program that asks to share the address is kept off too.
  tcp::acceptor thief(io);
  thief.open(tcp::v4());
  thief.set_option(tcp::acceptor::reuse_address(true));
  qm::error_code ec;
  thief.bind({asio::ip::make_address_v4("127.0.0.1"), l.port}, ec);
  EXPECT_TRUE(ec);
}

TEST(PeerUser, TheListenerIsFreeAgainOnceClosed) {
  std::uint16_t port;
  {
    Listener l;
    port = l.port;
    tcp::socket client(l.io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    tcp::socket accepted = l.acceptor.accept();
    accepted.close();
  }
  asio::io_context io;
  tcp::acceptor again(io);
  auto ec = platform::peer_user::listen_loopback(again, port);
  EXPECT_FALSE(ec) << ec.message();
}

#ifndef _WIN32
// A program of another account on the same computer, played by a child that
// gives up root for "nobody" before it connects.
TEST(PeerUser, ACallerOfAnotherAccountIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char c;
    (void)!::read(ready[0], &c, 1);  // held until the parent has looked
    ::_exit(0);
  }
  ::close(ready[0]);
  tcp::socket accepted = l.acceptor.accept();
  auto r = platform::peer_user::same_user(accepted);
  (void)!::write(ready[1], "x", 1);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(*r);
}

// The same caller closing its end before the check: the kernel lists a closed
// end (FIN-WAIT-2, then TIME-WAIT) as root's, which is this user when the
// host runs as root. Such a line has no owner to go by.
TEST(PeerUser, AClosedEndOfAnotherAccountIsNotThisUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  Listener l;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  tcp::socket accepted = l.acceptor.accept();
  // The caller's close has arrived: its end waits in FIN-WAIT-2.
  pollfd p{static_cast<int>(accepted.native_handle()), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto r = platform::peer_user::same_user(accepted);
  EXPECT_FALSE(r.has_value() && *r);
}
#endif

}  // namespace
