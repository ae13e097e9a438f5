// Agent input under the lock, against the stand-in's recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "platform/input.hpp"
#include "src/input/agent.hpp"

namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;
using input_lock::AgentInputOutcome;
using O = AgentInputOutcome;
using R = input_lock::InputLockResult;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_lock::test_reset();
    input_lock::test_force_healthy(true);
    pin::refuse_next(0);
    pin::steer_virtual_screen({0, 0, 1920, 1080});
    pin::take_sent();
  }
  void TearDown() override { input_lock::test_reset(); }
  // Key records as (vk, up) pairs.
  static std::vector<std::pair<int, bool>> keys() {
    std::vector<std::pair<int, bool>> v;
    for (auto& s : pin::take_sent())
      if (!s.record.mouse) v.emplace_back(s.record.vk, (s.record.flags & pin::KEY_UP) != 0);
    return v;
  }
  static std::vector<std::uint32_t> mouse_flags() {
    std::vector<std::uint32_t> v;
    for (auto& s : pin::take_sent())
      if (s.record.mouse) v.push_back(s.record.flags);
    return v;
  }
};

TEST_F(AgentTest, KeyCombinations) {
  struct Case {
    const char* combo;
    std::vector<std::pair<int, bool>> keys;  // empty: refused
  } cases[] = {
      {"ctrl+shift+t", {{162, false}, {160, false}, {'T', false}, {'T', true}, {160, true}, {162, true}}},
      {" Ctrl + T ", {{162, false}, {'T', false}, {'T', true}, {162, true}}},
      {"space+ctrl", {{162, false}, {32, false}, {32, true}, {162, true}}},
      {"F5", {{116, false}, {116, true}}},
      {"return", {{13, false}, {13, true}}},
      {"Enter", {{13, false}, {13, true}}},
      {"ArrowUp", {{38, false}, {38, true}}},
      {"win+3", {{91, false}, {'3', false}, {'3', true}, {91, true}}},
      {"f5", {}},
      {"ctrl+shift", {}},
      {"a+b", {}},
      {"ctrl+alt+shift+win+x", {}},
      {"+++", {}},
      {"ctrl++", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    O o = input_lock::agent_key(c.combo);
    EXPECT_EQ(o, c.keys.empty() ? O::Refused : O::Done) << c.combo;
    EXPECT_EQ(keys(), c.keys) << c.combo;
  }
  EXPECT_FALSE(input_lock::status().holder);  // taken and given back
}

// A person mid-combination: the gate refuses the rest, and what the call
// pressed is let go all the same, so no key stays down.
TEST_F(AgentTest, ACutOffCombinationLeavesNoKeyDown) {
  R r = input_lock::run_locked("website", [] {
    auto inj = input_lock::new_agent_injector();
    input::inject(inj, input::Key{true, "ControlLeft"});
    input::inject(inj, input::Key{true, "KeyT"});
    input_lock::note_person_input();
    input::inject(inj, input::Key{false, "KeyT"});
    input::inject(inj, input::Key{false, "ControlLeft"});
  });
  EXPECT_EQ(r, R::PersonActive);
  auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  std::set<int> down, up;
  for (auto [vk, is_up] : k) (is_up ? up : down).insert(vk);
  EXPECT_EQ(down, (std::set<int>{162, 'T'}));
  EXPECT_EQ(up, down);
  EXPECT_EQ(input_lock::shift(r), O::PersonActive);
}

TEST_F(AgentTest, Typing) {
  auto r = input_lock::agent_type_text(std::string(100, 'a'), false);
  EXPECT_EQ(std::get<std::uint64_t>(r), 100u);
  EXPECT_EQ(pin::take_sent().size(), 200u);
  r = input_lock::agent_type_text("", true);
  EXPECT_EQ(std::get<std::uint64_t>(r), 0u);
  EXPECT_EQ(keys(), (std::vector<std::pair<int, bool>>{{13, false}, {13, true}}));
  r = input_lock::agent_type_text("\x07" "b\xC3\xA9", false);  // skipped characters still count
  EXPECT_EQ(std::get<std::uint64_t>(r), 3u);
  EXPECT_EQ(std::get<O>(input_lock::agent_type_text("", false)), O::Refused);
}

TEST_F(AgentTest, ClicksMovesScrollsDrags) {
  const double nan = std::nan("");
  EXPECT_EQ(input_lock::agent_click(0.5, 0.5, 3, 1), O::Refused);
  EXPECT_EQ(input_lock::agent_click(0.5, 0.5, 0, 3), O::Refused);
  EXPECT_EQ(input_lock::agent_click(std::nullopt, 0.5, 0, 1), O::Refused);
  EXPECT_EQ(input_lock::agent_click(nan, 0.5, 0, 1), O::Refused);
  EXPECT_EQ(input_lock::agent_move(1.01, 0), O::Refused);
  EXPECT_EQ(input_lock::agent_scroll(0, 0, 0), O::Refused);
  EXPECT_EQ(input_lock::agent_scroll(0, 0, 4.5), O::Refused);
  EXPECT_EQ(input_lock::agent_drag(0, 0, 1, INFINITY, 0), O::Refused);
  EXPECT_TRUE(pin::take_sent().empty());

  // A double click where the pointer is: press, release, 70 ms, press, release.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(input_lock::agent_click(std::nullopt, std::nullopt, 2, 2), O::Done);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 70ms);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{8, 0x10, 8, 0x10}));

  EXPECT_EQ(input_lock::agent_click(0, 1, 0, 1), O::Done);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{0xC001 | 2, 0xC001 | 4}));
  EXPECT_EQ(input_lock::agent_move(1, 1), O::Done);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{0xC001}));
  EXPECT_EQ(input_lock::agent_scroll(0.5, 0.5, 0.1), O::Done);  // moves, turns nothing
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{0xC001}));
  EXPECT_EQ(input_lock::agent_scroll(0.5, 0.5, -1), O::Done);
  auto s = pin::take_sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].record.flags, pin::MOUSE_WHEEL);
  EXPECT_EQ(std::int32_t(s[1].record.data), -120);
  EXPECT_EQ(input_lock::agent_drag(0, 0, 1, 1, 1), O::Done);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{0xC001 | 0x20, 0xC001, 0xC001 | 0x40}));
}

TEST_F(AgentTest, OutcomesOfTheLockStep) {
  input_lock::test_force_healthy(false);
  EXPECT_EQ(input_lock::agent_move(0, 0), O::NoWatch);
  input_lock::test_force_healthy(true);
  ASSERT_EQ(input_lock::acquire("someone"), R::Granted);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(input_lock::agent_move(0, 0), O::Busy);  // after its second in the queue
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(pin::take_sent().empty());
}

// Website runs take turns: a second run waits for the first, and one that
// cannot get its turn within the second reports Busy, not a person.
TEST_F(AgentTest, WebsiteRunsTakeTurns) {
  auto slow = std::async(std::launch::async, [] {
    return input_lock::run_locked("website", [] { std::this_thread::sleep_for(1500ms); });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(input_lock::agent_move(0, 0), O::Busy);
  EXPECT_EQ(slow.get(), R::Granted);
  auto quick = std::async(std::launch::async, [] {
    return input_lock::run_locked("website", [] { std::this_thread::sleep_for(200ms); });
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(input_lock::agent_move(0, 0), O::Done);  // waited for its turn
  EXPECT_EQ(quick.get(), R::Granted);
}

TEST_F(AgentTest, AHolderThatTookTheLockKeepsIt) {
  auto door = input_lock::DoorInjector::create();
  ASSERT_EQ(input_lock::take_for_agent("agent1"), R::Granted);
  EXPECT_EQ(input_lock::click_locked("agent1", *door, 0.5, 0.5, 0), R::Granted);
  EXPECT_TRUE(input_lock::holds("agent1"));
  ASSERT_TRUE(input_lock::release("agent1"));
  EXPECT_EQ(input_lock::click_locked("agent2", *door, 0.5, 0.5, 0), R::Granted);
  EXPECT_FALSE(input_lock::status().holder);
}

// A door key stays down only while its agent holds the lock.
TEST_F(AgentTest, DoorKeysAreLetGoWhenTheLockEnds) {
  auto door = input_lock::DoorInjector::create();
  ASSERT_EQ(input_lock::take_for_agent("agent1"), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent1", *door, "ShiftLeft", true), R::Granted);
  EXPECT_EQ(door->test_held().first, std::set<std::uint16_t>{160});
  input_lock::note_person_input();
  door->test_sweep();
  EXPECT_TRUE(door->test_held().first.empty());
  EXPECT_EQ(keys(), (std::vector<std::pair<int, bool>>{{160, false}, {160, true}}));

  // Pressed without taking the lock first: the run gives the lock back, and
  // with it the key.
  EXPECT_EQ(input_lock::key_locked("agent2", *door, "ControlLeft", true), R::Granted);
  EXPECT_TRUE(door->test_held().first.empty());
  EXPECT_EQ(keys(), (std::vector<std::pair<int, bool>>{{162, false}, {162, true}}));

  // Still held when the door goes away: its end lets go.
  ASSERT_EQ(input_lock::take_for_agent("agent3"), R::Granted);
  ASSERT_EQ(input_lock::key_locked("agent3", *door, "AltLeft", true), R::Granted);
  door.reset();
  EXPECT_EQ(keys(), (std::vector<std::pair<int, bool>>{{164, false}, {164, true}}));
}

TEST_F(AgentTest, DoorTypingGoesInPieces) {
  auto door = input_lock::DoorInjector::create();
  EXPECT_EQ(input_lock::type_locked("agent1", *door, std::string(100, 'z')), R::Granted);
  EXPECT_EQ(pin::take_sent().size(), 200u);
}

struct FakeTree {
  bool window_in_front = true;
  bool has_invoke = false;
  input_lock::ElementRect rect{100, 100, 50, 20};
  int invoked = 0;
  input_lock::ElementSteps steps() {
    input_lock::ElementSteps s;
    s.check_input_allowed = [] { return std::optional<std::string>(); };
    s.lookup = [this](std::string_view id) -> qm::Result<input_lock::StoredElement> {
      if (id != "e1") return qm::fail("Unknown element id. Call GET /ui again and use an id from that tree.");
      return input_lock::StoredElement{"e1", rect, nullptr};
    };
    s.resolve = [this](const input_lock::StoredElement&) -> qm::Result<input_lock::LiveElement> {
      if (!window_in_front) return qm::fail("That window changed. Call GET /ui again. Nothing was changed.");
      return input_lock::LiveElement{};
    };
    s.invoke = [this](const input_lock::LiveElement&) {
      ++invoked;
      return has_invoke ? input_lock::InvokeAnswer::done : input_lock::InvokeAnswer::no_pattern;
    };
    s.set_text = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
    s.focus = [](std::string_view) { return std::optional<std::string>("That element could not take focus. Call GET /ui again."); };
    return s;
  }
};

TEST_F(AgentTest, ElementJobs) {
  using K = input_lock::ElementJobResult::Kind;
  FakeTree tree;
  auto steps = tree.steps();
  // No Invoke pattern: the website clicks the centre, the door refuses.
  auto r = input_lock::ui_element_locked(steps, "click", "e1", "");
  EXPECT_EQ(r.kind, K::Done);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{0xC001 | 2, 0xC001 | 4}));
  r = input_lock::ui_invoke_locked(steps, "agent1", "e1");
  EXPECT_EQ(r.text, "That element cannot be invoked without the pointer. Nothing was clicked.");

  // The element's window is no longer in front: nothing is clicked.
  tree.window_in_front = false;
  r = input_lock::ui_element_locked(steps, "click", "e1", "");
  EXPECT_EQ(r.kind, K::Refused);
  EXPECT_EQ(r.text, "That window changed. Call GET /ui again. Nothing was changed.");
  EXPECT_TRUE(pin::take_sent().empty());

  tree.window_in_front = true;
  tree.rect = {-200, 10, 50, 20};
  r = input_lock::ui_element_locked(steps, "click", "e1", "");
  EXPECT_EQ(r.text, "That element is off the first screen. Call GET /ui?scope=fg.");
  tree.has_invoke = true;
  EXPECT_EQ(input_lock::ui_element_locked(steps, "click", "e1", "").kind, K::Done);
  EXPECT_EQ(input_lock::ui_element_locked(steps, "focus", "e1", "").text,
            "That element could not take focus. Call GET /ui again.");
  EXPECT_EQ(input_lock::ui_element_locked(steps, "click", "e9", "").text,
            "Unknown element id. Call GET /ui again and use an id from that tree.");
  EXPECT_EQ(input_lock::ui_set_locked(steps, "agent1", "e1", "hi").kind, K::Done);

  input_lock::test_force_healthy(false);
  r = input_lock::ui_invoke_locked(steps, "agent1", "e1");
  EXPECT_EQ(r.kind, K::Lock);
  EXPECT_EQ(r.code, R::NoWatch);
}

}  // namespace
