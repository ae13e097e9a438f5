// The input lock's timeline on a hand-driven clock, and the injection gate.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/input/input_lock.hpp"

namespace {

using namespace std::chrono_literals;
using input_lock::InputLockResult;
using R = InputLockResult;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_lock::test_quiet_watch_loop(true);
    input_lock::test_use_clock(&clock);
    input_lock::test_reset();
    input_lock::test_force_healthy(true);
  }
  void TearDown() override {
    input_lock::test_reset();
    input_lock::test_use_clock(nullptr);
    input_lock::test_quiet_watch_loop(false);
  }
  std::future<R> ask(std::string name) {
    return std::async(std::launch::async, [name] { return input_lock::acquire(name); });
  }
  // Real-time wait for something another thread does.
  template <class F>
  bool soon(F f) {
    for (int i = 0; i < 400; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool queued(std::size_t n) {
    return soon([&] { return input_lock::status().queued == n; });
  }
  static bool ready(std::future<R>& f) { return f.wait_for(0s) == std::future_status::ready; }
  qm::ManualClock clock;
};

TEST_F(LockTest, HoldRenewalAndTheEightSecondCap) {
  EXPECT_EQ(input_lock::acquire("a"), R::Granted);
  clock.advance(1500ms);
  EXPECT_EQ(input_lock::acquire("a"), R::Granted);  // expiry now taken + 3.5 s
  clock.advance(1999ms);
  EXPECT_TRUE(input_lock::holds("a"));
  // Renewing every second keeps it, but never past taken + 8 s.
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  for (int i = 0; i < 4; ++i) {
    clock.advance(1s);
    ASSERT_EQ(input_lock::acquire("a"), R::Granted) << i;
  }
  clock.advance(500ms);  // 7.999 s after taking
  EXPECT_TRUE(input_lock::holds("a"));
  clock.advance(1ms);
  EXPECT_FALSE(input_lock::holds("a"));
  EXPECT_FALSE(input_lock::status().holder);  // cleared by that very call
  EXPECT_EQ(input_lock::test_end_reason(), 2);
  // A newcomer again: a fresh hold of 2 s.
  EXPECT_EQ(input_lock::acquire("a"), R::Granted);
  clock.advance(1999ms);
  EXPECT_TRUE(input_lock::holds("a"));
  clock.advance(1ms);
  EXPECT_FALSE(input_lock::holds("a"));
}

TEST_F(LockTest, QueueInOrderAndBoundedAtEight) {
  ASSERT_EQ(input_lock::acquire("holder"), R::Granted);
  std::vector<std::future<R>> waiting;
  for (int i = 0; i < 8; ++i) {
    std::string name(1, 'w');
    name += char('0' + i);
    waiting.push_back(ask(name));
    ASSERT_TRUE(queued(i + 1u));
  }
  EXPECT_EQ(input_lock::acquire("ninth"), R::QueueFull);
  EXPECT_FALSE(input_lock::release("w3"));  // only queued: nothing changes
  EXPECT_EQ(input_lock::status().queued, 8u);
  // Released: the front takes it; the next takes it after that one.
  ASSERT_TRUE(input_lock::release("holder"));
  ASSERT_EQ(waiting[0].get(), R::Granted);
  EXPECT_EQ(input_lock::status().holder, "w0");
  ASSERT_TRUE(input_lock::release("w0"));
  ASSERT_EQ(waiting[1].get(), R::Granted);
  EXPECT_EQ(input_lock::status().holder, "w1");
  // The rest wait out their second behind w1.
  clock.advance(1s);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(waiting[i].get(), R::Busy) << i;
  EXPECT_EQ(input_lock::status().queued, 0u);
}

TEST_F(LockTest, TheWaitingFrontTakesAnExpiredLockWhenItsSleepEnds) {
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  clock.advance(1500ms);
  auto b = ask("b");
  ASSERT_TRUE(queued(1));
  clock.advance(600ms);  // a's hold ran out; nobody looked yet
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ready(b));
  clock.advance(400ms);  // b's second is over: its own look applies the expiry
  EXPECT_EQ(b.get(), R::Granted);
  EXPECT_EQ(input_lock::status().holder, "b");
}

TEST_F(LockTest, APersonRevokesTheHolderAndEmptiesTheQueue) {
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  auto b = ask("b");
  ASSERT_TRUE(queued(1));
  auto c = ask("c");
  ASSERT_TRUE(queued(2));
  input_lock::note_person_input();
  EXPECT_EQ(b.get(), R::PersonActive);
  EXPECT_EQ(c.get(), R::PersonActive);
  auto s = input_lock::status();
  EXPECT_FALSE(s.holder);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(input_lock::test_end_reason(), 1);
  EXPECT_EQ(input_lock::test_generation(), 1u);
}

TEST_F(LockTest, OneNameWaitsInOnePlace) {
  EXPECT_EQ(input_lock::acquire("website"), R::Granted);
  EXPECT_EQ(input_lock::acquire("website"), R::Granted);  // renews
  ASSERT_TRUE(input_lock::release("website"));
  ASSERT_EQ(input_lock::acquire("door"), R::Granted);
  auto w1 = ask("website");
  ASSERT_TRUE(queued(1));
  auto w2 = ask("website");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(input_lock::status().queued, 1u);
  ASSERT_TRUE(input_lock::release("door"));
  // One takes it; the other sees its own name holding and waits out its second.
  ASSERT_TRUE(soon([&] { return ready(w1) || ready(w2); }));
  clock.advance(1s);
  R r1 = w1.get(), r2 = w2.get();
  EXPECT_TRUE((r1 == R::Granted) != (r2 == R::Granted)) << int(r1) << " " << int(r2);
  EXPECT_EQ(input_lock::status().holder, "website");
}

TEST_F(LockTest, NoWatchTouchesNothing) {
  input_lock::test_force_healthy(false);
  EXPECT_EQ(input_lock::acquire("a"), R::NoWatch);
  EXPECT_FALSE(input_lock::status().holder);
}

TEST_F(LockTest, TheGateByMode) {
  using input_lock::Mode;
  auto& c = input_lock::context();
  c = {};
  EXPECT_FALSE(input_lock::may_inject());  // a thread that never set its mode
  {
    input_lock::ModeScope m(Mode::Viewer);
    EXPECT_TRUE(input_lock::may_inject());
  }
  {
    input_lock::ModeScope m(Mode::Release);
    EXPECT_TRUE(input_lock::may_inject());
  }
  EXPECT_EQ(c.mode, Mode::None);

  input_lock::ModeScope m(Mode::Holder);
  c.holder = "a";
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  clock.advance(1500ms);
  EXPECT_TRUE(input_lock::may_inject());  // renews to now + 2 s
  clock.advance(1900ms);
  EXPECT_TRUE(input_lock::holds("a"));

  // A person: lost.
  input_lock::note_person_input();
  EXPECT_FALSE(input_lock::may_inject());
  EXPECT_TRUE(c.lost);

  // Expiry: expired.
  c = {Mode::Holder, "a"};
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  clock.advance(2s);
  EXPECT_FALSE(input_lock::may_inject());
  EXPECT_TRUE(c.expired);
  EXPECT_FALSE(c.lost);

  // Given back by another run of the same holder: cut off, not a person.
  c = {Mode::Holder, "a"};
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  ASSERT_TRUE(input_lock::release("a"));
  EXPECT_FALSE(input_lock::may_inject());
  EXPECT_TRUE(c.cut_off);
  EXPECT_FALSE(c.lost);

  // The watch failed: the lock is given up.
  c = {Mode::Holder, "a"};
  ASSERT_EQ(input_lock::acquire("a"), R::Granted);
  input_lock::test_force_healthy(false);
  EXPECT_FALSE(input_lock::may_inject());
  EXPECT_TRUE(c.watch_stopped);
  EXPECT_FALSE(input_lock::status().holder);
  c.mode = Mode::None;
}

}  // namespace
