#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.hpp"
#include "src/site/connect.hpp"

using namespace public_mode;
using namespace std::chrono_literals;

namespace {

struct Connect : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  asio::io_context io;
  asio::ip::tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port = listener.local_endpoint().port();
  void TearDown() override { test_set_resolver({}); }
  void resolve_to(std::vector<std::string> addrs) {
    test_set_resolver([addrs](const std::string&) -> qm::Result<std::vector<asio::ip::address>> {
      std::vector<asio::ip::address> out;
      for (const auto& a : addrs) out.push_back(asio::ip::make_address(a));
      return out;
    });
  }
  ConnectResult run(bool v6, ConnectLimits l = {}) { return rt->block_on(connect_tcp("site.test", port, v6, l)); }
};

TEST_F(Connect, TriesEachAddressOfTheChosenFamilyInOrder) {
  // 127.0.0.2 is loopback too, but nothing listens there: refused, then the
  // second address connects.
  resolve_to({"::1", "127.0.0.2", "127.0.0.1"});
  auto r = run(false);
  ASSERT_EQ(r.kind, ConnectKind::connected) << r.error.text;
  EXPECT_EQ(r.socket->remote_endpoint().address().to_string(), "127.0.0.1");

  resolve_to({"127.0.0.1"});
  EXPECT_EQ(run(true).kind, ConnectKind::no_address);

  resolve_to({"127.0.0.2"});
  auto refused = run(false);
  EXPECT_EQ(refused.kind, ConnectKind::failed);
  EXPECT_EQ(refused.error.text, "connection refused");

  // An address literal resolves to itself through the system resolver.
  test_set_resolver({});
  auto literal = rt->block_on(connect_tcp("127.0.0.1", port, false));
  EXPECT_EQ(literal.kind, ConnectKind::connected);
  EXPECT_EQ(rt->block_on(connect_tcp("127.0.0.1", port, true)).kind, ConnectKind::no_address);
}

TEST_F(Connect, ALookupThatNeverAnswersEndsAtItsLimit) {
  test_set_resolver([](const std::string&) -> qm::Result<std::vector<asio::ip::address>> {
    std::this_thread::sleep_for(1500ms);
    return std::vector<asio::ip::address>{};
  });
  ConnectLimits l;
  l.lookup = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(false, l);
  EXPECT_EQ(r.kind, ConnectKind::failed);
  EXPECT_EQ(r.error.kind, qm::ErrorKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(LinkDropError, MarkersInAnyLetterCase) {
  for (const char* t : {"HTTP 403", "connection reset by peer", "An existing connection was Forcibly Closed",
                        "connection aborted", "Unexpected EOF", "broken pipe"})
    EXPECT_TRUE(is_link_drop_error(t)) << t;
  for (const char* t : {"connection refused", "connection timed out", "no route to host", ""})
    EXPECT_FALSE(is_link_drop_error(t)) << t;
  EXPECT_TRUE(is_link_drop_error(net_error_text(asio::error::connection_reset)));
  EXPECT_TRUE(is_link_drop_error(net_error_text(asio::error::connection_aborted)));
  EXPECT_FALSE(is_link_drop_error(net_error_text(asio::error::connection_refused)));
}

}  // namespace
