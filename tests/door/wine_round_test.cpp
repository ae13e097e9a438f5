// Under wine with an X display: an agent program's whole round through the
// door, seen by a window of this program, and a person on the X display
// taking the lock away.
#include "tests/door/fixture.hpp"
#include "tests/support/waits.hpp"
#include "tests/support/wine_window.hpp"

namespace door_test {
namespace {

using test_support::wait_until;
using wine_window::person_moves_mouse;

// One known colour over the whole screen, in front.
struct DoorWindow : wine_window::FrontWindow {
  DoorWindow() : FrontWindow(L"door test", RGB(0x20, 0x80, 0xC0)) {}
};

class WineRound : public DoorFixture {
 protected:
  void SetUp() override {
    if (!wine_window::have_display()) GTEST_SKIP() << "no X display";
    DoorFixture::SetUp();
    input_lock::test_force_healthy(std::nullopt);
    input_lock::start_watch();
  }
};

TEST_F(WineRound, AnAgentProgramsWholeRound) {
  DoorWindow win;
  // The picture goes to the encoder as the screen shows it; first this
  // encoder keeps what it was given, then the real one answers.
  struct Picture {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
  };
  auto seen = std::make_shared<Picture>();
  door::Readers readers;
  readers.encode_jpeg = [seen](const platform::capture::Pixels& p, int) {
    seen->w = p.width, seen->h = p.height, seen->px = p.bgra;
    return qm::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  };
  door::set_readers(readers);

  auto a = join("round");
  ASSERT_FALSE(a.id.empty());
  ASSERT_EQ(post("/input-lock", a.json()).body, R"({"ok":true})");
  ASSERT_EQ(post("/move", a.json(R"(,"x":0.5,"y":0.5)")).body, R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return win.saw(WM_MOUSEMOVE); })) << "the move did not arrive";
  ASSERT_EQ(post("/click", a.json(R"(,"x":0.5,"y":0.5)")).body, R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return win.saw(WM_LBUTTONDOWN, MK_LBUTTON) && win.saw(WM_LBUTTONUP); }))
      << "the click did not arrive";
  ASSERT_EQ(post("/type", a.json(R"(,"text":"hi\u00e9")")).body, R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return win.saw(WM_CHAR, 'h') && win.saw(WM_CHAR, 'i') && win.saw(WM_CHAR, 0xE9); }))
      << "the text did not arrive";
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"here","x":0.5,"y":0.5)")).status, 200u);
  auto shot = get("/screenshot");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot["content-type"], "image/jpeg");
  const auto sw = std::uint32_t(GetSystemMetrics(SM_CXSCREEN)), sh = std::uint32_t(GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(std::make_pair(seen->w, seen->h), door::screenshot_size(sw, sh));
  ASSERT_EQ(seen->px.size(), std::size_t(seen->w) * seen->h * 4);
  // A quarter in from the corner the window's colour shows (B, G, R).
  const std::size_t at = (std::size_t(seen->h / 4) * seen->w + seen->w / 4) * 4;
  EXPECT_NEAR(seen->px[at + 0], 0xC0, 8);
  EXPECT_NEAR(seen->px[at + 1], 0x80, 8);
  EXPECT_NEAR(seen->px[at + 2], 0x20, 8);
  // The agent's cursor is painted at the middle.
  const std::size_t mid = (std::size_t(seen->h / 2) * seen->w + seen->w / 2) * 4;
  EXPECT_FALSE(seen->px[mid] == 0xC0 && seen->px[mid + 1] == 0x80) << "no cursor at the middle";
  // And as the agent gets it: a JPEG of that size from the system's encoder.
  door::set_readers({});
  auto jpeg = get("/screenshot");
  ASSERT_EQ(jpeg.status, 200u) << jpeg.body;
  EXPECT_EQ(jpeg_size(jpeg.body), door::screenshot_size(sw, sh));
  EXPECT_EQ(get("/windows").body.find(R"("title":"door test")"), std::string::npos) << "the host's own window is listed";
  auto monitors = nlohmann::json::parse(get("/monitors").body);
  ASSERT_EQ(monitors["monitors"].size(), 1u);
  EXPECT_EQ(monitors["monitors"][0]["width"], sw);
  // A hold lasts 2 s from the last call that renews it, 8 s at most: on a
  // loaded machine the screenshots above outlast it, so the release is tried
  // on a hold taken again (a hold past its 8 s is ended by the first try).
  std::string again = post("/input-lock", a.json()).body;
  if (again != R"({"ok":true})") again = post("/input-lock", a.json()).body;
  ASSERT_EQ(again, R"({"ok":true})");
  EXPECT_EQ(post("/input-lock/release", a.json()).body, R"({"ok":true})");
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})");
  EXPECT_EQ(post("/agents/leave", a.json()).body, R"({"ok":true})");
}

// Another program's window is listed; the host's own are not.
TEST_F(WineRound, TheWindowListShowsOtherProgramsWindows) {
  DoorWindow win;
  std::string body;
  bool listed = false;
  {
    wine_window::Program notepad;
    ASSERT_TRUE(notepad.started());
    listed = wait_until(
      [&] {
          body = get("/windows").body;
          return body.find("Notepad") != std::string::npos;
        },
        20s);
  }
  EXPECT_TRUE(listed) << body;
  EXPECT_EQ(body.find(R"("title":"door test")"), std::string::npos) << body;
}

TEST_F(WineRound, APersonTakesTheLockAway) {
  DoorWindow win;
  auto a = join("person");
  ASSERT_EQ(post("/input-lock", a.json()).body, R"({"ok":true})");
  ASSERT_EQ(post("/move", a.json(R"(,"x":0.3,"y":0.3)")).status, 200u);
  ASSERT_TRUE(person_moves_mouse(200, 200)) << "xdotool did not start";
  EXPECT_TRUE(wait_until([&] { return !input_lock::status().holder; })) << "the person's input did not revoke the lock";
  clock.advance(1s);
  EXPECT_EQ(get("/input-lock").body, R"({"holder":null,"ok":true,"queued":0})");
  auto next = post("/input-lock/release", a.json());
  EXPECT_EQ(next.status, 409u);
  EXPECT_EQ(next.body, R"({"error":"That agent does not hold the input lock.","ok":false})");
}

}  // namespace
}  // namespace door_test
