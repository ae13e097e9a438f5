// The acting and reading routes over real HTTP, against the input
// stand-in's recorder and scripted screens.
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "src/agent/pictures.hpp"
#include "tests/door/fixture.hpp"

namespace door_test {
namespace {

namespace pin = platform::input;

class Routes : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    pin::refuse_next(0);
    pin::steer_virtual_screen({0, 0, 1920, 1080});
    pin::take_sent();
    door::Readers r;
    r.list_screens = [] { return std::vector<screens::Screen>{screen(0, 0, 1920, 1080, "Screen 1 of 1")}; };
    door::set_readers(r);
  }
  static screens::Screen screen(int x, int y, int w, int h, std::string label) {
    screens::Screen s;
    s.x = x, s.y = y, s.width = w, s.height = h, s.label = std::move(label);
    return s;
  }
  static std::vector<std::uint32_t> mouse_flags() {
    std::vector<std::uint32_t> v;
    for (auto& s : pin::take_sent())
      if (s.record.mouse) v.push_back(s.record.flags & ~(pin::MOUSE_ABSOLUTE | pin::MOUSE_VIRTUALDESK | pin::MOUSE_MOVE));
    return v;
  }
  static std::string err(const std::string& text) { return R"({"error":")" + text + R"(","ok":false})"; }
};

TEST_F(Routes, ClickMoveTypeAndKeyGoThroughTheLock) {
  auto a = join();
  auto click = post("/click", a.json(R"(,"x":0,"y":1)"));
  EXPECT_EQ(click.status, 200u);
  EXPECT_EQ(click.body, R"({"ok":true})");
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{pin::MOUSE_LEFTDOWN, pin::MOUSE_LEFTUP}));
  EXPECT_EQ(post("/click", a.json(R"(,"x":1,"y":0,"button":1)")).status, 200u);
  EXPECT_EQ(mouse_flags(), (std::vector<std::uint32_t>{pin::MOUSE_MIDDLEDOWN, pin::MOUSE_MIDDLEUP}));
  EXPECT_EQ(post("/move", a.json(R"(,"x":0.25,"y":0.25,"button":7)")).status, 200u) << "a move ignores the button";
  EXPECT_EQ(mouse_flags().size(), 1u);
  // A lock taken for one call is given back after it.
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})");
  EXPECT_EQ(post("/type", a.json(R"(,"text":")" + std::string(100, 'x') + "\"")).status, 200u);
  std::size_t unicode = 0;
  for (auto& s : pin::take_sent())
    if (!s.record.mouse && (s.record.flags & pin::KEY_UNICODE) && !(s.record.flags & pin::KEY_UP)) ++unicode;
  EXPECT_EQ(unicode, 100u);
  EXPECT_EQ(post("/key", a.json(R"(,"code":"KeyA","down":false)")).status, 200u);
  bool released = false;
  for (auto& s : pin::take_sent()) released |= !s.record.mouse && s.record.vk == 'A' && (s.record.flags & pin::KEY_UP);
  EXPECT_TRUE(released);
}

TEST_F(Routes, ValuesAreCheckedBeforeTheAgent) {
  auto a = join();
  const std::string xy = err("x and y are from 0 to 1.");
  struct Case {
    const char* path;
    std::string body;
    std::string answer;
  } cases[] = {
      {"/click", R"({"x":-0.0001,"y":0.5,"agent":"nobody"})", xy},
      {"/click", R"({"x":0.5,"y":1.0001,"button":5})", xy},
      {"/click", a.json(R"(,"x":0.5,"y":0.5,"button":3)"), err("button is 0, 1, or 2.")},
      {"/move", R"({"x":2,"y":0})", xy},
      {"/type", a.json(R"(,"text":"")"), err("text is empty or too long.")},
      {"/type", a.json(R"(,"text":")" + std::string(4001, 'y') + "\""), err("text is empty or too long.")},
      {"/key", a.json(R"(,"code":"keya","down":true)"), err("That key is not recognized.")},
      {"/key", a.json(R"(,"code":")" + std::string(33, 'K') + R"(","down":true)"), err("That key is not recognized.")},
      {"/click", R"({"x":0.5,"y":0.5})", err("That agent is not connected. POST /agents first.")},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400u) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  EXPECT_TRUE(pin::take_sent().empty()) << "nothing refused was injected";
  // 4,000 characters of three bytes each are fine.
  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += "\xe2\x82\xac";
  clock.advance(1s);
  EXPECT_EQ(post("/type", a.json(R"(,"text":")" + long_text + "\"")).status, 200u);
}

TEST_F(Routes, TheInputLockRoutes) {
  auto a = join(), b = join();
  EXPECT_EQ(post("/input-lock", a.json()).body, R"({"ok":true})");
  EXPECT_EQ(post("/input-lock", a.json()).status, 200u) << "a renewal";
  EXPECT_EQ(get("/input-lock").body, R"({"holder":")" + a.id + R"(","ok":true,"queued":0})");
  // The holder's calls keep its lock; another agent waits a second, then hears it is held.
  EXPECT_EQ(post("/move", a.json(R"(,"x":0.5,"y":0.5)")).status, 200u);
  EXPECT_TRUE(input_lock::holds(a.id));
  auto other = post("/click", b.json(R"(,"x":0.5,"y":0.5)"));
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(other.body, err("The input lock is held. Wait for the turn."));
  EXPECT_EQ(post("/input-lock/release", b.json()).body, err("That agent does not hold the input lock."));
  EXPECT_EQ(post("/input-lock/release", a.json()).body, R"({"ok":true})");
  EXPECT_EQ(post("/input-lock/release", a.json()).status, 409u);
  EXPECT_EQ(post("/input-lock", R"({"agent":""})").body, err("That agent is not connected. POST /agents first."));
  // The ninth look in a second is one too many, whoever asks.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(get("/input-lock").status, 200u);
  EXPECT_EQ(get("/input-lock").body, err("Slow down and try that again."));
  clock.advance(1s);
  EXPECT_EQ(get("/input-lock").status, 200u);
}

TEST_F(Routes, WithoutTheWatchNoAgentInputGoesIn) {
  auto a = join();
  input_lock::test_force_healthy(false);
  const auto no_watch = err("The user-input watch is not running. Agent mouse and keyboard stay off.");
  for (auto [path, more] : {std::pair{"/click", R"(,"x":0.5,"y":0.5)"}, {"/type", R"(,"text":"hi")"},
                            {"/key", R"(,"code":"Enter","down":true)"}, {"/input-lock", ""}}) {
    auto r = post(path, a.json(more));
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.body, no_watch) << path;
  }
  EXPECT_TRUE(pin::take_sent().empty());
}

TEST_F(Routes, KeysHeldForAnAgentAreLetGoWhenItLeavesOrTheDoorStops) {
  auto a = join();
  ASSERT_EQ(post("/input-lock", a.json()).status, 200u);
  ASSERT_EQ(post("/key", a.json(R"(,"code":"ShiftLeft","down":true)")).status, 200u);
  pin::take_sent();
  // Leaving gives the lock back, so the shared injector lets go.
  ASSERT_EQ(post("/agents/leave", a.json()).body, R"({"ok":true})");
  EXPECT_FALSE(input_lock::holds(a.id));
  auto b = join();
  ASSERT_EQ(post("/input-lock", b.json()).status, 200u);
  ASSERT_EQ(post("/key", b.json(R"(,"code":"ControlLeft","down":true)")).status, 200u);
  close();
  bool shift_up = false, ctrl_up = false;
  for (auto& s : pin::take_sent()) {
    if (s.record.mouse || !(s.record.flags & pin::KEY_UP)) continue;
    shift_up |= s.record.vk == 0xA0;
    ctrl_up |= s.record.vk == 0xA2;
  }
  EXPECT_TRUE(shift_up) << "the key of the agent that left";
  EXPECT_TRUE(ctrl_up) << "the key held when the door stopped";
}

TEST_F(Routes, Cursors) {
  auto a = join(), b = join();
  EXPECT_EQ(post("/cursors", a.json(R"(,"id":"  c1  ","label":"look\there","x":0,"y":1)")).body, R"({"ok":true})");
  EXPECT_EQ(post("/cursors", b.json(R"(,"id":"c1","x":1,"y":0)")).status, 200u);
  auto now = door::read_agent_cursors();
  ASSERT_EQ(now.cursors.size(), 2u);
  EXPECT_EQ(now.cursors[0].agent, a.id);
  EXPECT_EQ(now.cursors[0].id, "c1");
  EXPECT_EQ(now.cursors[0].label, "look here");
  EXPECT_EQ(now.cursors[1].label, "agent");
  EXPECT_EQ(now.cursors[1].colour, 1);
  const std::string id_text = err("id is 1 to 32 letters, digits, dash, or underscore.");
  for (const char* bad : {"", "   ", "a.b", "\xc3\xa9", "123456789012345678901234567890123"}) {
    clock.advance(1s);
    EXPECT_EQ(post("/cursors", a.json(R"(,"id":")" + std::string(bad) + R"(","x":0,"y":0)")).body, id_text) << bad;
  }
  EXPECT_EQ(post("/cursors", a.json(R"(,"id":"c","x":1.0001,"y":0)")).body, err("x and y are from 0 to 1."));
  EXPECT_EQ(post("/cursors/remove", a.json(R"(,"id":"  c1  ")")).body, err("That cursor is not on this agent."));
  EXPECT_EQ(post("/cursors/remove", a.json(R"(,"id":"c1")")).body, R"({"ok":true})");
  EXPECT_EQ(door::read_agent_cursors().cursors.size(), 1u) << "the other agent's c1 stays";
  // At most 32 cursors an agent; one of them may still move.
  for (int i = 0; i < 32; ++i) {
    if (i % 7 == 0) clock.advance(1s);
    ASSERT_EQ(post("/cursors", a.json(R"(,"id":"k)" + std::to_string(i) + R"(","x":0.5,"y":0.5)")).status, 200u);
  }
  clock.advance(1s);
  const auto generation = door::read_agent_cursors().generation;
  EXPECT_EQ(post("/cursors", a.json(R"(,"id":"k32","x":0.5,"y":0.5)")).body,
            err("An agent can draw 32 cursors. Remove one first."));
  EXPECT_EQ(door::read_agent_cursors().generation, generation) << "a refusal changes nothing";
  EXPECT_EQ(post("/cursors", a.json(R"(,"id":"k0","x":0.1,"y":0.5)")).status, 200u);
  EXPECT_EQ(door::read_agent_cursors().generation, generation + 1);
}

TEST_F(Routes, ElementRoutesWithNoStoredTreeSpeakOfTheDoorsWays) {
  auto a = join();
  auto set = post("/ui/set", a.json(R"(,"id":"e1","text":"hello")"));
  EXPECT_EQ(set.status, 409u);
  EXPECT_EQ(set.body, err("No tree is stored. Have website control read the tree first. Ids last 30 seconds."));
  EXPECT_EQ(post("/ui/invoke", a.json(R"(,"id":"e1")")).status, 409u);
  EXPECT_EQ(post("/ui/invoke", R"({"id":"e1"})").status, 422u) << "the agent is required here";
  EXPECT_EQ(post("/ui/set", a.json(R"(,"id":"e1","text":")" + std::string(501, 'z') + "\"")).body,
            err("text is longer than 500 characters. Send a shorter string."));
  EXPECT_EQ(door::door_wording("That element has no text value. POST /ui/click, or GET /ui?role=edit."),
            "That element has no text value. POST /click on it, or use an edit field of the tree.");
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})") << "the lock went back";
}

TEST_F(Routes, Reads) {
  EXPECT_EQ(get("/windows").body, R"({"ok":true,"windows":[]})");
  door::Readers r;
  r.list_windows = [] { return std::vector<door::WindowEntry>{{42, "Notes \"1\""}}; };
  r.list_screens = [] {
    return std::vector<screens::Screen>{screen(1920, -200, 1280, 1024, "Screen 1 of 2"), screen(0, 0, 1920, 1080, "Screen 2 of 2")};
  };
  door::set_readers(r);
  EXPECT_EQ(get("/windows").body, R"({"ok":true,"windows":[{"id":42,"title":"Notes \"1\""}]})");
  EXPECT_EQ(get("/monitors").body,
            R"({"monitors":[{"height":1024,"index":0,"label":"Screen 1 of 2","left":1920,"top":-200,"width":1280},)"
            R"({"height":1080,"index":1,"label":"Screen 2 of 2","left":0,"top":0,"width":1920}],"ok":true})");
}

TEST_F(Routes, Screenshot) {
  namespace pc = platform::capture;
  pc::Pixels grey;
  grey.width = 2560, grey.height = 1440;
  grey.bgra.assign(std::size_t(grey.width) * grey.height * 4, 128);
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, 2560, 1440}}}, false, {}});
  pc::standin::set_desktop(0, 0, grey);
  pc::standin::set_cursor(pc::Point{0, 0});
  struct Reset {
    ~Reset() { pc::standin::reset(); }
  } reset;
  auto a = join();
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"c","x":0.5,"y":0.5)")).status, 200u);

  // The screen's own picture, encoded for real.
  auto shot = get("/screenshot");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot["content-type"], "image/jpeg");
  EXPECT_EQ(shot["cache-control"], "no-store");
  EXPECT_EQ(shot["x-content-type-options"], "nosniff");
  EXPECT_EQ(jpeg_size(shot.body), std::make_pair(1280u, 720u));

  // What went to the encoder: scaled, with the pointer and the agent's cursor.
  struct Seen {
    std::uint32_t w = 0, h = 0;
    int quality = 0;
    std::vector<std::uint8_t> px;
  };
  auto seen = std::make_shared<Seen>();
  door::Readers r;
  r.encode_jpeg = [seen](const pc::Pixels& p, int quality) {
    seen->w = p.width, seen->h = p.height, seen->px = p.bgra, seen->quality = quality;
    return qm::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  };
  door::set_readers(r);
  shot = get("/screenshot");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot.body, std::string("\xFF\xD8\xFF\xD9"));
  EXPECT_EQ(seen->quality, 80);
  ASSERT_EQ(std::make_pair(seen->w, seen->h), std::make_pair(1280u, 720u));
  ASSERT_EQ(seen->px.size(), 1280u * 720 * 4);
  EXPECT_LT(seen->px[0], 128) << "the pointer's tip at the corner is black";
  // The agent's arrow, its tip at the middle, in the first agent colour.
  const auto colour = snapopt::agent_colour(0);
  const std::size_t inside = (std::size_t(360 + 5) * 1280 + 640 + 1) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(seen->px.begin() + inside, seen->px.begin() + inside + 3),
            std::vector<std::uint8_t>(colour.begin(), colour.end()));
  // A cursor on the far edge lies outside the picture: nothing is painted.
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"c","x":1,"y":1)")).status, 200u);
  ASSERT_EQ(get("/screenshot").status, 200u);
  EXPECT_EQ(seen->px[(719u * 1280 + 1279) * 4], 128);

  // No screen: logged and answered 503.
  pc::standin::set_displays({});
  testing::internal::CaptureStderr();
  auto none = get("/screenshot");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body, err("The screen is not available."));
  EXPECT_NE(log.find("Quillmere screenshot: no screen"), std::string::npos) << log;
  // An encoder's answer outside 4 bytes to 2 MiB is not sent, and not logged.
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, 2560, 1440}}}, false, {}});
  r.encode_jpeg = [](const pc::Pixels&, int) {
    return qm::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
  };
  door::set_readers(r);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get("/screenshot").body, err("The screen is not available."));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ScreenshotSize, TheRule) {
  struct Case {
    std::uint32_t w, h, W, H;
  } cases[] = {{2560, 1440, 1280, 720}, {1280, 1024, 1280, 1024}, {1366, 768, 1280, 718},
               {7680, 4320, 1280, 720}, {801, 601, 800, 600},     {1, 1, 2, 2},
               {1280, 9000, 614, 4320}, {100, 9000, 48, 4320}};
  for (const auto& c : cases)
    EXPECT_EQ(door::screenshot_size(c.w, c.h), std::make_pair(c.W, c.H)) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace door_test
