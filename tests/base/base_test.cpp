#include <gtest/gtest.h>

#include <chrono>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

using namespace std::chrono_literals;
using namespace qm;

namespace {

struct Rt : ::testing::Test {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(4));
};

TEST_F(Rt, ChannelDeliversInOrderAndEndsWhenClosed) {
  Chan<int> ch(rt->executor());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(7));
  auto got = rt->block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await ch.recv()) v.push_back(*x);
    co_return v;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(Rt, BoundedChannelRefusesWhenFullAndWaitsForRoom) {
  Chan<int> ch(rt->executor(), 2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.send(3));
  auto r = rt->block_on([&]() -> Task<int> {
    auto a = co_await ch.recv();
    bool sent = co_await ch.async_send(4);
    auto b = co_await ch.recv();
    auto c = co_await ch.recv();
    co_return (sent ? 1000 : 0) + *a * 100 + *b * 10 + *c;
  }());
  EXPECT_EQ(r, 1124);
}

TEST_F(Rt, WithinGivesUpAtTheLimitAndCancelsTheWait) {
  ManualClock clock;
  Chan<int> ch(rt->executor());
  auto fut = asio::co_spawn(rt->executor(), within(clock, 5s, ch.recv()), asio::use_future);
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(4s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = fut.get();
  EXPECT_FALSE(r.has_value());
  // The cancelled receive took nothing: a later value is still there.
  ch.send(9);
  EXPECT_EQ(ch.try_recv(), 9);
}

TEST_F(Rt, WithinPassesTheValueWhenInTime) {
  Chan<int> ch(rt->executor());
  ch.send(3);
  auto r = rt->block_on(within(real_clock(), 5s, ch.recv()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 3);
}

TEST_F(Rt, BlockingJobsRunOffTheWorkers) {
  auto r = rt->block_on([]() -> Task<int> { co_return co_await run_blocking([] { return 42; }); }());
  EXPECT_EQ(r, 42);
}

TEST_F(Rt, BroadcastReachesEverySubscriber) {
  Broadcast<int> b(rt->executor());
  auto s1 = b.subscribe(), s2 = b.subscribe();
  EXPECT_EQ(b.send(5), 2u);
  EXPECT_EQ(s1.try_recv(), 5);
  EXPECT_EQ(s2.try_recv(), 5);
  b.close();
  EXPECT_FALSE(s1.is_open());
}

TEST(Text, Utf16RoundTripAndInvalidUnits) {
  std::u16string s = u"a\u00e9\u4e2d";
  s += char16_t(0xD83D);
  s += char16_t(0xDE00);
  EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(s)), s);
  std::u16string lone = u"x";
  lone += char16_t(0xD800);
  EXPECT_EQ(utf16_to_utf8(lone), "x\xEF\xBF\xBD");
  EXPECT_FALSE(utf8_to_utf16_strict("\xC0\x80").has_value());
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

TEST(Text, HexAndTrim) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_EQ(trim(" \t x y \u3000"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
}

}  // namespace

namespace {

// Two busy channels raced with `||`: waiting with ready() and taking with
// try_recv() loses nothing, where a losing recv() would drop its value.
TEST_F(Rt, ReadyRacedByAwaitableOperatorsLosesNothing) {
  Chan<int> a(rt->executor()), b(rt->executor());
  constexpr int n = 5000;
  std::thread ta([&] { for (int i = 0; i < n; ++i) a.send(i); });
  std::thread tb([&] { for (int i = 0; i < n; ++i) b.send(i); });
  int got = rt->block_on([&]() -> Task<int> {
    int count = 0;
    while (count < 2 * n) {
      while (a.try_recv()) ++count;
      while (b.try_recv()) ++count;
      if (count >= 2 * n) break;
      (void)co_await (a.ready() || b.ready());
    }
    co_return count;
  }());
  ta.join();
  tb.join();
  EXPECT_EQ(got, 2 * n);
  a.close();
  EXPECT_FALSE(rt->block_on(a.ready()));
}

}  // namespace
