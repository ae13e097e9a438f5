// The user-input watch with the stand-in's hooks.
#include <gtest/gtest.h>

#include <thread>

#include "platform/input.hpp"
#include "src/input/input_lock.hpp"

namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;
using R = input_lock::InputLockResult;

template <class F>
bool soon(F f) {
  for (int i = 0; i < 800; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Watch, HooksTellAPersonFromInjectedInput) {
  input_lock::test_reset();
  pin::steer_last_input_tick(std::nullopt);
  EXPECT_EQ(input_lock::watch_ready(), R::NoWatch);  // not started: no hooks
  input_lock::start_watch();
  // The first install is healthy at once.
  EXPECT_EQ(input_lock::acquire("agent"), R::Granted);
  EXPECT_TRUE(pin::hooks_installed());

  ASSERT_TRUE(pin::fake_hook_event({pin::HookKind::other, 0, input_lock::INJECTED_MARKER}));
  EXPECT_TRUE(input_lock::holds("agent"));
  ASSERT_TRUE(pin::fake_hook_event({pin::HookKind::other, 0, 0}));
  EXPECT_FALSE(input_lock::holds("agent"));
  EXPECT_EQ(input_lock::test_end_reason(), 1);

  // A person's release clears a refused release of the same button.
  input_lock::note_refused_input(input_lock::HeldKey::mouse(pin::MOUSE_LEFTUP));
  ASSERT_TRUE(pin::fake_hook_event({pin::HookKind::left_up, 0, 0}));
  EXPECT_TRUE(input_lock::test_held_list().empty());

  // Input the hooks missed marks the watch failed until the hooks are back
  // and have settled.
  EXPECT_TRUE(input_lock::watch_healthy());
  std::this_thread::sleep_for(600ms);  // the hooks' own person is older than 0.5 s
  input_lock::stamp_injection(1000);
  pin::steer_last_input_tick(1048);  // within 48 ms of our own injection: ours
  input_lock::check_missed_person();
  EXPECT_TRUE(input_lock::watch_healthy());
  pin::steer_last_input_tick(1049);
  input_lock::check_missed_person();
  EXPECT_FALSE(input_lock::watch_healthy());
  EXPECT_EQ(input_lock::acquire("agent"), R::NoWatch);
  pin::fake_beat();  // the beat ends the pump; the hooks come back a second later
  ASSERT_TRUE(soon([] { return input_lock::test_watch().install_count == 2 && input_lock::test_watch().running; }));
  // A reinstall settles for 2 s and two beats before agents may act again.
  EXPECT_NE(input_lock::test_watch().install_time, 0u);
  pin::fake_beat();
  pin::fake_beat();
  ASSERT_TRUE(soon([] { return input_lock::watch_healthy(); }));
  auto w = input_lock::test_watch();
  EXPECT_GE(w.beats, 2u);
  EXPECT_GE(input_lock::now_ms() - w.install_time, 2000u);

  // Stopped (tray quit, update, Ctrl-C); the quiet loop does not start it again.
  input_lock::test_quiet_watch_loop(true);
  input_lock::stop_hook_thread();
  ASSERT_TRUE(soon([] { return !input_lock::test_watch().hook_started; }));
  EXPECT_FALSE(input_lock::watch_healthy());
  input_lock::test_quiet_watch_loop(false);
  pin::steer_last_input_tick(std::nullopt);
}

TEST(Watch, AnElevatedWindowInFrontRevokesWithoutFailing) {
  pin::steer_last_input_tick(std::nullopt);
  input_lock::test_reset();
  input_lock::start_watch();
  input_lock::WatchClaim viewer;  // a viewer session keeps the hooks on
  ASSERT_TRUE(soon([] { return input_lock::test_watch().running; }));
  input_lock::test_force_healthy(true);
  ASSERT_EQ(input_lock::acquire("agent"), R::Granted);
  input_lock::test_force_healthy(std::nullopt);
  pin::steer_foreground(0, u"Admin");
  pin::steer_last_input_tick(5000);
  input_lock::check_missed_person();
  EXPECT_FALSE(input_lock::holds("agent"));
  EXPECT_FALSE(input_lock::test_watch().failed);
  input_lock::stop_hook_thread();
}

}  // namespace
