#include <gtest/gtest.h>

#include "platform/peer_user.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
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
#endif

}  // namespace
