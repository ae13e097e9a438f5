// The status pushes' texts byte for byte, what a tick sends and when, and
// the focus watch's hit and miss rule.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/runtime.hpp"
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>
#endif
#include "src/capture/window_stream.hpp"
#include "src/session/focus.hpp"
#include "src/session/status.hpp"

namespace {

using namespace std::chrono_literals;

class FakeChannel final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string text) override {
    std::lock_guard lk(mu);
    texts.push_back(text);
    if (fail) co_return qm::fail("closed");
    co_return qm::ok();
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(texts, {});
  }
  std::mutex mu;
  std::vector<std::string> texts;
  bool fail = false;
};

TEST(StatusTexts, AreWrittenByteForByte) {
  capture::ScreenStatus s;
  s.index = 1;
  s.count = 2;
  s.label = "Screen \"2\" \\ right";
  s.off = false;
  EXPECT_EQ(peer::screens_text(s), R"({"t":"screens","index":1,"count":2,"label":"Screen \"2\" \\ right","off":false})");
  EXPECT_EQ(peer::caret_text(true), R"({"t":"caret","on":true})");
  capture::PicStatus p;
  p.level = 3;
  p.fps = 60;
  p.gdi = 1;
  EXPECT_EQ(peer::pic_text(p), R"({"t":"pic","n":3,"fps":60,"gdi":true})");
  capture::CursorState c;
  c.on = true;
  c.x = 0.5;
  c.y = 0.25;
  c.px = -3;
  c.py = 270;
  c.w = 1920;
  c.h = 1080;
  EXPECT_EQ(peer::cur_text(c), R"({"t":"cur","on":true,"x":0.5000,"y":0.2500,"px":-3,"py":270,"w":1920,"h":1080})");
  EXPECT_STREQ(peer::CAPS_TEXT, R"({"t":"caps","v":1,"win":["focus","min","max","restore","snap","move","close"],"build":93})");
  EXPECT_STREQ(peer::ADMIN_TEXT,
               R"({"msg":"This window needs admin. Quillmere is not running as administrator, so Windows blocks the mouse and keyboard there.","t":"admin"})");
  EXPECT_EQ(peer::winnote_text(-5, 1), R"({"t":"winnote","id":-5,"why":"screen"})");
  EXPECT_EQ(peer::winnote_text(123, 2), R"({"t":"winnote","id":123,"why":"behind"})");
}

TEST(StatusTexts, AgentsInJoinOrderCursorsByIdNumbersRoundedWithAPointZero) {
  peer::AgentsView v;
  v.agents = {{"first", 3, {{"z", "Zed", 1.0, 0.0}}},
              {"second", 4, {{"b", "B", 0.123449, 0.99995}, {"a", "A", 0.5, std::nan("")}}},
              {"idle", 5, {}}};
  EXPECT_EQ(peer::agents_text(v),
            R"({"cursors":[{"agent":"first","c":3,"id":"z","label":"Zed","x":1.0,"y":0.0},)"
            R"({"agent":"second","c":4,"id":"a","label":"A","x":0.5,"y":null},)"
            R"({"agent":"second","c":4,"id":"b","label":"B","x":0.1234,"y":1.0}],"t":"agents"})");
  EXPECT_EQ(peer::agents_text({}), R"({"cursors":[],"t":"agents"})");
  // Half away from zero; small values without an exponent.
  peer::AgentsView w;
  w.agents = {{"a", 0, {{"c", "", -0.03125, 0.00005}}}};
  EXPECT_EQ(peer::agents_text(w), R"({"cursors":[{"agent":"a","c":0,"id":"c","label":"","x":-0.0313,"y":0.0001}],"t":"agents"})");
}

struct PushRig {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(1));
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
  peer::StatusInputs in;
  std::optional<peer::StatusPush> push;
  qm::Clock::Mono t = qm::Clock::Mono{} + 1000h;
  std::uint64_t admin = 0;
  PushRig() {
    in.channel = std::make_shared<peer::ChannelSlot>();
    in.screens = std::make_shared<capture::ScreenStatus>();
    in.caret = std::make_shared<peer::CaretState>();
    in.picture = std::make_shared<capture::PicStatus>();
    in.cursor = std::make_shared<capture::CursorState>(t);
    peer::StatusNeighbours n;
    n.admin_blocks = [this] { return admin; };
    peer::set_status_neighbours(n);
  }
  ~PushRig() {
    rt->shutdown();
    peer::set_status_neighbours({});
  }
  void start() { push.emplace(in, t); }
  std::vector<std::string> tick(std::chrono::milliseconds later = 8ms) {
    t += later;
    rt->block_on(push->tick(t));
    return ch->take();
  }
};

TEST(StatusPush, NothingBeforeAChannelThenTheLatestChangesAndCapsOncePerChannel) {
  PushRig r;
  r.admin = 4;  // a block before the session's task started is not reported
  r.start();
  {
    std::lock_guard lk(r.in.screens->mu);
    r.in.screens->version = 1;
    r.in.screens->count = 1;
    r.in.screens->label = "Screen 1";
    r.in.screens->off = false;
  }
  peer::publish_caret(*r.in.caret, true);
  r.admin = 5;
  EXPECT_TRUE(r.tick().empty());
  r.in.channel->put(r.ch);
  auto first = r.tick();
  EXPECT_EQ(first, (std::vector<std::string>{R"({"t":"screens","index":0,"count":1,"label":"Screen 1","off":false})",
                                             R"({"t":"caret","on":true})", peer::ADMIN_TEXT, peer::CAPS_TEXT}));
  EXPECT_TRUE(r.tick().empty());

  // A failed "caps" is tried again; a new channel gets it again.
  auto other = std::make_shared<FakeChannel>();
  other->fail = true;
  r.in.channel->put(other);
  r.tick();
  EXPECT_EQ(other->take(), std::vector<std::string>{peer::CAPS_TEXT});
  other->fail = false;
  r.tick();
  EXPECT_EQ(other->take(), std::vector<std::string>{peer::CAPS_TEXT});
  r.tick();
  EXPECT_TRUE(other->take().empty());
}

TEST(StatusPush, ThePointerRepeatsEvery250MsOnScreenAndAHeldMoveIsPublishedAfter8Ms) {
  PushRig r;
  r.in.channel->put(r.ch);
  r.start();
  r.tick();  // caps
  auto& c = *r.in.cursor;
  {
    std::lock_guard lk(c.mu);
    c.version = 1;
    c.on = true;
    c.published = r.t;
  }
  EXPECT_EQ(r.tick().size(), 1u);
  std::size_t sent = 0;
  for (int i = 0; i < 31; ++i) sent += r.tick().size();
  EXPECT_EQ(sent, 1u) << "one repeat within 256 ms";

  // Held back by the producer: the first tick 8 ms or more after the stamp publishes it.
  {
    std::lock_guard lk(c.mu);
    c.published = r.t;
    c.pending = true;
    c.x = 0.75;
  }
  EXPECT_TRUE(r.tick(3ms).empty());
  auto out = r.tick(5ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(R"("x":0.7500)"), std::string::npos);

  // Off the screen: sent once, then not again.
  {
    std::lock_guard lk(c.mu);
    c.on = false;
    c.version += 1;
  }
  EXPECT_EQ(r.tick().size(), 1u);
  sent = 0;
  for (int i = 0; i < 100; ++i) sent += r.tick().size();
  EXPECT_EQ(sent, 0u);
}

TEST(StatusPush, AgentsRepeatWhileCursorsShowAndWindowNotesAndListsGoOutOnChange) {
  PushRig r;
  peer::AgentsView view;
  view.generation = 1;
  view.agents = {{"a", 1, {{"k", "K", 0.5, 0.5}}}};
  std::string wins = R"({"t":"wins","items":[]})";
  auto n = peer::status_neighbours();
  n.agents = [&] { return view; };
  n.wins = [&] { return wins; };
  peer::set_status_neighbours(n);
  programs::WINDOW_NOTE.version.fetch_add(1);  // before the start: not sent
  r.in.channel->put(r.ch);
  r.start();
  auto first = r.tick();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], peer::agents_text(view));
  std::size_t agents = 0;
  for (int i = 0; i < 32; ++i)
    for (auto& t : r.tick()) agents += t.find(R"("t":"agents")") != std::string::npos;
  EXPECT_EQ(agents, 1u);
  // The last cursor goes: one text with an empty list, then no repeats.
  view.generation = 2;
  view.agents[0].cursors.clear();
  EXPECT_EQ(r.tick(), std::vector<std::string>{R"({"cursors":[],"t":"agents"})"});
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(r.tick().empty());

  programs::WINDOW_NOTE.window.store(77);
  programs::WINDOW_NOTE.reason.store(1);
  programs::WINDOW_NOTE.version.fetch_add(1);
  EXPECT_EQ(r.tick(), std::vector<std::string>{R"({"t":"winnote","id":77,"why":"screen"})"});

  // The window list: looked at every 250 ticks, sent when it differs.
  std::vector<std::string> lists;
  for (int i = 0; i < 750; ++i)
    for (auto& t : r.tick()) lists.push_back(t);
  EXPECT_EQ(lists, std::vector<std::string>{wins});
  wins = R"({"t":"wins","items":[{"id":1}]})";
  for (int i = 0; i < 250; ++i)
    for (auto& t : r.tick()) lists.push_back(t);
  EXPECT_EQ(lists.size(), 2u);
}

TEST(StatusPush, TheTaskEndsAtTheFirstTickAfterTheStopFlag) {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(1));
  qm::ManualClock clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  peer::StatusInputs in;
  in.channel = std::make_shared<peer::ChannelSlot>();
  auto ch = std::make_shared<FakeChannel>();
  in.channel->put(ch);
  auto done = qm::asio::co_spawn(rt->executor(), peer::status_push_task(stop, in, clock), qm::asio::use_future);
  ASSERT_EQ(done.wait_for(2s), std::future_status::timeout);
  EXPECT_EQ(ch->take(), std::vector<std::string>{peer::CAPS_TEXT}) << "the first tick comes at once";
  stop->store(true);
  clock.advance(8ms);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  rt->shutdown();
}

// ---- the focus watch ----

TEST(FocusWatch, OnAtTheFirstHitOffAtTheSixthMissInARow) {
  peer::FocusCounter c;
  EXPECT_EQ(c.note(false), std::nullopt);
  EXPECT_EQ(c.note(true), std::optional<bool>(true));
  EXPECT_EQ(c.note(true), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.note(false), std::nullopt);
  EXPECT_EQ(c.note(true), std::nullopt) << "a hit before the sixth miss resets the count";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.note(false), std::nullopt);
  EXPECT_EQ(c.note(false), std::optional<bool>(false));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(c.note(false), std::nullopt);
  EXPECT_EQ(c.misses(), 255);
}

TEST(FocusWatch, WhatCountsAsAPlaceThatTakesText) {
  using F = platform::focus::FocusFacts;
  namespace pf = platform::focus;
  struct Case {
    F facts;
    bool hit;
  };
  const Case cases[] = {
      {F{true, false, std::nullopt, std::nullopt, std::nullopt}, true},     // a caret window
      {F{false, true, pf::kEdit, false, std::nullopt}, true},
      {F{false, true, pf::kEdit, true, std::nullopt}, false},              // read-only edit
      {F{false, true, pf::kComboBox, std::nullopt, std::nullopt}, true},   // no Value pattern: writable
      {F{false, true, pf::kSpinner, std::nullopt, std::nullopt}, true},
      {F{false, true, pf::kDocument, std::nullopt, 1}, true},
      {F{false, true, pf::kCustom, std::nullopt, 0}, false},
      {F{false, true, pf::kDocument, std::nullopt, std::nullopt}, false},  // no Text pattern
      {F{false, true, 50000, std::nullopt, std::nullopt}, false},          // a button
      {F{false, false, std::nullopt, std::nullopt, std::nullopt}, false},
  };
  for (auto& c : cases) EXPECT_EQ(peer::focus_is_text_entry(c.facts), c.hit);
}

class ScriptedProbe final : public platform::focus::FocusProbe {
 public:
  platform::focus::FocusFacts facts;
  platform::focus::FocusFacts look() override { return facts; }
};

TEST(FocusWatch, TheThreadPublishesSwitchesAndEndsAfterTheSleepWhenStopped) {
  ScriptedProbe probe;
  probe.facts.caret = true;
  peer::CaretState caret;
  std::atomic<bool> stop{false};
  int passes = 0;
  peer::focus_watch_thread(probe, caret, stop, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 40ms);
    if (++passes == 3) probe.facts = {};
    if (passes == 20) stop = true;
  });
  EXPECT_EQ(passes, 20) << "no pass after the sleep in which the flag was set";
  std::lock_guard lk(caret.mu);
  EXPECT_EQ(caret.changes, 2u);
  EXPECT_FALSE(caret.on);
}

#if !defined(_WIN32)
TEST(FocusWatch, StartsAndJoinsThroughTheSessionStopFlag) {
  platform::focus::standin::set_facts({true, false, std::nullopt, std::nullopt, std::nullopt});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto w = peer::start_focus_watch(stop);
  ASSERT_TRUE(w.thread);
  auto caret = w.caret;
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lk(caret->mu);
      if (caret->on) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  stop->store(true);
  peer::join_focus_watch(w);
  EXPECT_FALSE(w.thread);
  platform::focus::standin::set_facts({});
}
#else
void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

TEST(FocusWatch, AFocusedEditControlInFrontIsOnThroughItsCaretWindow) {
  // A real edit control in the foreground window takes the focus and shows
  // its caret; GetGUIThreadInfo reports it, so the watch turns on at once.
  HWND frame = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"focus probe", WS_POPUP | WS_VISIBLE, 10, 10, 300, 80,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(frame);
  HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 5, 5, 280, 30, frame, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(edit);
  SetForegroundWindow(frame);
  SetFocus(edit);
  for (int i = 0; i < 20; ++i) {
    pump_messages();
    Sleep(10);
  }
  auto probe = platform::focus::open_focus_probe();
  auto facts = probe->look();
  std::printf("focus facts: caret %d, automation %d, control type %d\n", facts.caret, facts.automation,
              facts.control_type.value_or(-1));
  EXPECT_TRUE(facts.caret);
  EXPECT_TRUE(peer::focus_is_text_entry(facts));
  probe.reset();

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto w = peer::start_focus_watch(stop);
  ASSERT_TRUE(w.thread);
  bool on = false;
  for (int i = 0; i < 100 && !on; ++i) {
    pump_messages();
    Sleep(10);
    std::lock_guard lk(w.caret->mu);
    on = w.caret->on;
  }
  EXPECT_TRUE(on);
  stop->store(true);
  auto t0 = std::chrono::steady_clock::now();
  peer::join_focus_watch(w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  DestroyWindow(frame);
}
#endif

}  // namespace
