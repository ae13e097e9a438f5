// The injector against the stand-in's recorder.
#include <gtest/gtest.h>

#include <thread>

#include "platform/input.hpp"
#include "src/input/input.hpp"
#include "src/input/input_lock.hpp"

namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;
using input_lock::Mode;

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_lock::test_reset();
    pin::refuse_next(0);
    pin::steer_virtual_screen({0, 0, 1920, 1080});
    pin::steer_foreground(std::nullopt, u"");
    pin::take_sent();
  }
  void TearDown() override {
    pin::refuse_next(0);
    input_lock::test_reset();
  }
  // Injects as a viewer does.
  void viewer(std::string_view text) {
    input_lock::ModeScope m(Mode::Viewer);
    input::handle_text(inj, text);
  }
  static std::vector<pin::Record> sent() {
    std::vector<pin::Record> v;
    for (auto& s : pin::take_sent()) {
      EXPECT_EQ(s.extra, input_lock::INJECTED_MARKER);
      v.push_back(s.record);
    }
    return v;
  }
  static pin::Record mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    pin::Record r;
    r.mouse = true;
    r.dx = dx;
    r.dy = dy;
    r.data = data;
    r.flags = flags;
    return r;
  }
  static pin::Record key(std::uint16_t vk, std::uint32_t flags, std::uint16_t scan = 0) {
    pin::Record r;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
  }
  input::InputInjector inj{std::make_shared<input::PictureArea>()};
};

input::InputMsg msg(std::string_view text) {
  auto m = input::read_input_msg(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : input::InputMsg{};
}

TEST_F(InjectTest, MovesPressesAndTheirReleaseAtTheEnd) {
  viewer(R"({"t":"move","x":0.5,"y":0.5})");
  viewer(R"({"t":"move","x":0.5,"y":0.5})");  // same point: nothing
  viewer(R"({"t":"down","x":0,"y":0,"b":7})");
  viewer(R"({"t":"key","code":"ArrowLeft","down":true})");
  viewer(R"({"t":"key","code":"KeyQ","down":false})");  // never pressed: sent, nothing recorded
  EXPECT_EQ(sent(), (std::vector<pin::Record>{mouse(32784, 32797, 0, 0xC001), mouse(0, 0, 0, 0xC001 | pin::MOUSE_LEFTDOWN),
                                              key(37, pin::KEY_EXTENDED), key('Q', pin::KEY_UP)}));
  EXPECT_EQ(inj.held_keys, (std::set<input::VirtualKey>{{37, true}}));
  EXPECT_EQ(inj.held_buttons, std::set<std::uint8_t>{7});
  // The release of held input has no move, and a key goes up with the
  // extended flag it went down with.
  input::release_held_keys(inj);
  EXPECT_EQ(sent(), (std::vector<pin::Record>{key(37, pin::KEY_UP | pin::KEY_EXTENDED), mouse(0, 0, 0, pin::MOUSE_LEFTUP)}));
  viewer(R"({"t":"move","x":0.5,"y":0.5})");  // sent again after the release
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(InjectTest, WheelRemainders) {
  struct Case {
    const char* text;
    std::vector<pin::Record> wheel;
  } cases[] = {
      {R"({"t":"wheel","x":0,"y":0,"dy":1})", {mouse(0, 0, 120, pin::MOUSE_WHEEL)}},
      {R"({"t":"wheel","x":0,"y":0,"dy":-0.5})", {mouse(0, 0, std::uint32_t(-60), pin::MOUSE_WHEEL)}},
      {R"({"t":"wheel","x":0,"y":0,"dy":0.1})", {}},
      {R"({"t":"wheel","x":0,"y":0,"dy":0.1})", {mouse(0, 0, 24, pin::MOUSE_WHEEL)}},
      {R"({"t":"wheel","x":0,"y":0,"dy":10})", {mouse(0, 0, 480, pin::MOUSE_WHEEL)}},
      {R"({"t":"wheel","x":0,"y":0,"dy":0,"dx":1})", {mouse(0, 0, 120, pin::MOUSE_HWHEEL)}},
      {R"({"t":"wheel","x":0,"y":0,"dy":-1,"dx":-0.25})", {mouse(0, 0, std::uint32_t(-120), pin::MOUSE_WHEEL),
                                                          mouse(0, 0, std::uint32_t(-30), pin::MOUSE_HWHEEL)}},
  };
  viewer(R"({"t":"move","x":0,"y":0})");
  sent();
  for (const auto& c : cases) {
    viewer(c.text);
    EXPECT_EQ(sent(), c.wheel) << c.text;
  }
}

TEST_F(InjectTest, TextTyping) {
  auto unicode = [&](std::uint16_t u) {
    return std::vector<pin::Record>{key(0, pin::KEY_UNICODE, u), key(0, pin::KEY_UNICODE | pin::KEY_UP, u)};
  };
  auto tap = [&](std::uint16_t vk) { return std::vector<pin::Record>{key(vk, 0), key(vk, pin::KEY_UP)}; };
  viewer(R"({"t":"text","del":100})");
  auto r = sent();
  EXPECT_EQ(r.size(), 128u);  // 64 Backspaces
  EXPECT_EQ(r.front(), key(8, 0));

  viewer(R"({"t":"text","s":"a\r\nb\t\u0007\u0085\ud83d\ude00"})");
  std::vector<pin::Record> want;
  for (auto& part : {unicode('a'), tap(13), tap(13), unicode('b'), tap(9), unicode(0xD83D), unicode(0xDE00)})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(sent(), want);

  // At most 48 characters; skipped controls count toward them.
  viewer(R"({"t":"text","s":")" + std::string(60, 'x') + "\"}");
  EXPECT_EQ(sent().size(), 96u);
  viewer(R"({"t":"text","s":"\u0007)" + std::string(60, 'x') + "\"}");
  EXPECT_EQ(sent().size(), 94u);
  viewer(R"({"t":"text"})");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(inj.held_keys.empty());
}

TEST_F(InjectTest, BadTextsInjectNothing) {
  for (const char* t : {R"({"t":"fly","x":0,"y":0})", R"({"t":"move","x":0})", R"({"t":"move","x":0,"x":0,"y":0})",
                        R"({"t":"down","x":0,"y":0,"b":256})", R"({"t":"move","x":0,"y":0}!)",
                        R"({"t":"key","code":"NoSuchKey","down":true})"})
    viewer(t);
  EXPECT_TRUE(sent().empty());
}

TEST_F(InjectTest, ARefusedReleaseIsRetriedByTheReleaseThread) {
  viewer(R"({"t":"key","code":"ShiftLeft","down":true})");
  viewer(R"({"t":"down","x":0,"y":0,"b":0})");
  sent();
  // The key-up is refused: the message's end releases what the injector
  // holds, and the refused key-up waits in the held-input list.
  pin::refuse_next(1);
  viewer(R"({"t":"key","code":"ShiftLeft","down":false})");
  EXPECT_EQ(sent(), (std::vector<pin::Record>{mouse(0, 0, 0, pin::MOUSE_LEFTUP)}));
  auto held = input_lock::test_held_list();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].key.same(input_lock::HeldKey::key(160, false)));
  EXPECT_TRUE(input_lock::test_release_thread_running());
  // The same refusal twice gives one entry.
  input_lock::note_refused_input(input_lock::HeldKey::key(160, false));
  EXPECT_EQ(input_lock::test_held_list().size(), 1u);
  // Within a pass or two the release goes in and the thread ends.
  for (int i = 0; i < 200 && input_lock::test_release_thread_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(input_lock::test_release_thread_running());
  EXPECT_TRUE(input_lock::test_held_list().empty());
  EXPECT_EQ(sent(), (std::vector<pin::Record>{key(160, pin::KEY_UP)}));
}

TEST_F(InjectTest, APersonsReleaseClearsHeldEntries) {
  using input_lock::HeldKey;
  // Held list work without the release thread finding them first: a person
  // is active, so its passes send nothing.
  input_lock::note_person_input();
  input_lock::note_refused_input(HeldKey::key(65, false));
  input_lock::note_refused_input(HeldKey::key(65, true));
  input_lock::note_refused_input(HeldKey::mouse(pin::MOUSE_LEFTUP | pin::MOUSE_RIGHTUP));
  ASSERT_EQ(input_lock::test_held_list().size(), 3u);
  input_lock::forget_released_input(HeldKey::key(65, false));  // both key entries go
  input_lock::forget_released_input(HeldKey::mouse(pin::MOUSE_LEFTUP));
  auto held = input_lock::test_held_list();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].key.release_flags, pin::MOUSE_RIGHTUP);
  input_lock::forget_released_input(HeldKey::mouse(pin::MOUSE_RIGHTUP));
  EXPECT_TRUE(input_lock::test_held_list().empty());
}

TEST_F(InjectTest, AdministratorWindowLineAtMostEveryThreeSeconds) {
  pin::steer_foreground(0, u"Admin");
  auto before = input::admin_block_count();
  viewer(R"({"t":"down","x":0,"y":0,"b":0})");
  viewer(R"({"t":"down","x":0,"y":0,"b":0})");
  viewer(R"({"t":"move","x":0.1,"y":0})");
  EXPECT_EQ(input::admin_block_count(), before + 1);
}

TEST_F(InjectTest, TheInputThreadCoalescesMoves) {
  auto pipe = std::make_shared<input::InputPipe>();
  auto mv = [](double x) { return R"({"t":"move","x":)" + std::to_string(x) + R"(,"y":0})"; };
  for (auto t : {mv(0.1), mv(0.2), std::string(R"({"t":"down","x":0.3,"y":0,"b":0})"), mv(0.4), mv(0.5)})
    ASSERT_EQ(pipe->offer(msg(t)), input::InputPipe::Offer::sent);
  pipe->set_pending_move(input::Move{0.5, 0});
  pipe->close();
  auto started = input::start_input_thread(pipe, input::InputInjector(std::make_shared<input::PictureArea>()));
  ASSERT_TRUE(started);
  auto th = std::move(*started);
  th.join();
  auto x = [](double f) { return input::map_pointer({}, {0, 0, 1920, 1080}, f, 0).first; };
  // B, the press at C, then E; the pending E again changes nothing; the
  // thread's end lets go of the button.
  EXPECT_EQ(sent(), (std::vector<pin::Record>{mouse(x(0.2), 0, 0, 0xC001), mouse(x(0.3), 0, 0, 0xC001 | 2),
                                              mouse(x(0.5), 0, 0, 0xC001), mouse(0, 0, 0, pin::MOUSE_LEFTUP)}));
}

TEST_F(InjectTest, PendingMoveArrivesWhenTheChannelFallsQuiet) {
  auto pipe = std::make_shared<input::InputPipe>();
  auto started = input::start_input_thread(pipe, input::InputInjector(std::make_shared<input::PictureArea>()));
  ASSERT_TRUE(started);
  auto th = std::move(*started);
  pipe->set_pending_move(input::Move{1, 1});
  std::vector<pin::Record> got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = sent();
  }
  EXPECT_EQ(got, (std::vector<pin::Record>{mouse(65535, 65535, 0, 0xC001)}));
  pipe->stop();
  th.join();
}

TEST_F(InjectTest, AFullChannelDropsMovesOnly) {
  input::InputPipe pipe;
  const input::InputMsg up = input::Up{};
  for (std::size_t i = 0; i < input::InputPipe::CAPACITY; ++i) ASSERT_EQ(pipe.offer(up), input::InputPipe::Offer::sent);
  EXPECT_EQ(pipe.offer(up), input::InputPipe::Offer::full);
  EXPECT_EQ(pipe.send_waiting(up, 20ms), input::InputPipe::Offer::full);
  pipe.close();
  EXPECT_EQ(pipe.offer(up), input::InputPipe::Offer::closed);
}

}  // namespace
