#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "platform/windows.hpp"
#include "src/services/viewer/window_requests.hpp"
#include "src/services/winctl/winctl.hpp"

namespace pc = platform::capture;
namespace pw = platform::windows;
using winctl::WindowId;

namespace {

pc::standin::FakeWindow win(WindowId id, std::u16string title, pc::Box r = {100, 100, 500, 400}, std::uint32_t pid = 77) {
  pc::standin::FakeWindow w;
  w.id = id;
  w.facts.visible = true;
  w.facts.rect = r;
  w.facts.title = std::move(title);
  w.facts.pid = pid;
  return w;
}

struct Windows : ::testing::Test {
  void SetUp() override {
    pc::standin::reset();
    pw::standin::reset();
    pc::standin::set_own_pid(4242);
    // Two monitors side by side; the work areas leave out a task bar.
    pc::DisplayView v;
    v.monitors = {pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}},
                  pc::GdiMonitor{true, u"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}}};
    v.factory_ok = false;
    pc::standin::set_displays(v);
    pw::standin::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}}});
    pw::standin::set_process(77, {u"C:\\Program Files\\Editor\\editor.exe", 1, true});
  }
  void TearDown() override {
    pc::standin::reset();
    pw::standin::reset();
  }
  std::optional<std::string> run(std::string_view op_json, WindowId id, std::string* log = nullptr) {
    auto p = services::parse_window_request(R"({"t":"win","seq":1,"id":)" + std::to_string(id) + "," + std::string(op_json) + "}");
    auto& r = std::get<services::WinRequest>(p);
    testing::internal::CaptureStderr();
    auto why = winctl::window_action(r, 31);
    auto text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return why;
  }
};

}  // namespace

TEST_F(Windows, WhichWindowsAreListed) {
  auto tool_owned = win(3, u"tool");
  tool_owned.facts.has_owner = true;
  tool_owned.facts.ex_style = 0x80;
  auto app_owned = win(4, u"app");
  app_owned.facts.has_owner = true;
  app_owned.facts.ex_style = 0x80 | 0x40000;
  auto narrow = win(5, u"narrow", {0, 0, 15, 100});
  auto just = win(6, u"just", {0, 0, 16, 100});
  auto blanks = win(8, u"   ");
  auto own = win(9, u"ours", {0, 0, 300, 300}, 4242);
  auto cloaked = win(10, u"cloaked");
  cloaked.facts.cloaked = true;
  auto unknown_cloak = win(11, u"query failed");
  unknown_cloak.facts.cloaked = std::nullopt;
  auto hidden = win(12, u"hidden");
  hidden.facts.visible = false;
  auto noact = win(13, u"noactivate");
  noact.facts.ex_style = 0x08000000;
  auto longt = win(14, std::u16string(100, u'x'));
  auto shell = win(15, u"Program Manager");
  shell.facts.shell = true;
  pc::standin::set_windows({tool_owned, app_owned, narrow, just, blanks, own, cloaked, unknown_cloak, hidden, noact, longt, shell});
  std::vector<WindowId> ids;
  for (const auto& p : winctl::list_windows()) ids.push_back(p.window);
  EXPECT_EQ(ids, (std::vector<WindowId>{4, 6, 11, 14}));
  EXPECT_EQ(winctl::list_windows().back().title.size(), 80u);
  EXPECT_TRUE(winctl::is_listed_window(4));
  EXPECT_FALSE(winctl::is_listed_window(3));
  EXPECT_FALSE(winctl::is_listed_window(9));
  EXPECT_FALSE(winctl::is_listed_window(0));

  // The agents' list has no minimum size but the same other tests.
  std::vector<WindowId> agent;
  for (const auto& a : winctl::list_agent_windows()) agent.push_back(a.window);
  EXPECT_EQ(agent, (std::vector<WindowId>{4, 5, 6, 11, 14}));

  std::vector<pc::standin::FakeWindow> many;
  for (WindowId i = 1; i <= 50; ++i) many.push_back(win(i, u"w"));
  pc::standin::set_windows(many);
  EXPECT_EQ(winctl::list_windows().size(), 40u);
  EXPECT_EQ(winctl::list_windows().back().window, 40u);
  EXPECT_FALSE(winctl::is_listed_window(41));
  EXPECT_EQ(winctl::list_agent_windows().size(), 40u);
}

TEST_F(Windows, TheWinsText) {
  pc::DisplayView v;  // the first monitor (top to bottom) starts above and left of 0
  v.monitors = {pc::GdiMonitor{true, u"A", {0, 0, 1920, 1080}}, pc::GdiMonitor{true, u"B", {-1280, -200, 0, 824}}};
  v.factory_ok = false;
  pc::standin::set_displays(v);
  auto a = win(101, u"Notes \"q\" \\ 1", {-1000, -100, -500, 300});
  a.facts.minimized = true;
  auto b = win(102, u"Admin tool", {10, 20, 110, 220}, 88);
  pc::standin::set_windows({a, b});
  pc::standin::set_foreground(102);
  pw::standin::set_process(88, {std::nullopt, 0, true});  // elevated, image name unreadable
  EXPECT_EQ(winctl::wins_message(),
            R"({"t":"wins","items":[{"id":101,"title":"Notes \"q\" \\ 1","p":"editor.exe","m":1,"f":0,"a":0,"r":[280,100,500,400]},)"
            R"({"id":102,"title":"Admin tool","p":"","m":0,"f":1,"a":1,"r":[1290,220,100,200]}]})");
  pc::standin::set_displays({});  // no monitors: plain virtual-screen coordinates
  EXPECT_NE(winctl::wins_message().find(R"("r":[-1000,-100,500,400])"), std::string::npos);
  EXPECT_EQ(winctl::program_name(0), "");
  pw::standin::set_process(90, {std::u16string(u"D:/tools/") + std::u16string(60, u'n') + u".exe", 1, true});
  EXPECT_EQ(winctl::program_name(90), std::string(48, 'n'));
}

TEST_F(Windows, ElevationMark) {
  pc::standin::set_windows({win(1, u"a", {0, 0, 100, 100}, 1), win(2, u"b", {0, 0, 100, 100}, 2),
                            win(3, u"c", {0, 0, 100, 100}, 3), win(4, u"d", {0, 0, 100, 100}, 4),
                            win(5, u"e", {0, 0, 100, 100}, 5)});
  pw::standin::set_process(1, {u"a.exe", 0, true});   // elevated
  pw::standin::set_process(2, {u"b.exe", 1, true});   // not elevated
  pw::standin::set_process(3, {u"c.exe", 2, true});   // token does not open
  pw::standin::set_process(4, {u"d.exe", 3, true});   // elevation unreadable
  pw::standin::set_process(5, {u"e.exe", 0, false});  // process does not open
  std::vector<bool> marks;
  for (WindowId w = 1; w <= 5; ++w) marks.push_back(winctl::needs_admin(w));
  EXPECT_EQ(marks, (std::vector<bool>{true, false, true, false, false}));
}

TEST_F(Windows, ActionsOnListedWindowsAndTheirLogLines) {
  pc::standin::set_windows({win(50, u"Editor"), win(51, u"Other", {0, 0, 300, 300}, 78)});
  pc::standin::set_foreground(51);
  pw::standin::set_extra(51, {std::nullopt, false, 7});
  std::string log;
  EXPECT_EQ(run(R"("op":"min")", 50, &log), std::nullopt);
  EXPECT_EQ(log, "Quillmere window: min by viewer 31 on editor.exe\n");
  EXPECT_TRUE(pw::is_iconic(50));
  EXPECT_EQ(run(R"("op":"max")", 50), std::nullopt);
  EXPECT_TRUE(pw::is_zoomed(50));
  EXPECT_EQ(run(R"("op":"restore")", 50), std::nullopt);
  EXPECT_FALSE(pw::is_zoomed(50));

  // Focus attaches to the foreground thread, and checks that it worked.
  EXPECT_EQ(run(R"("op":"focus")", 50), std::nullopt);
  EXPECT_EQ(pc::foreground_window(), 50u);
  auto calls = pw::standin::calls();
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"attach 100 7 1", "top 50", "front 50", "attach 100 7 0"}));
  pc::standin::set_foreground(51);
  pw::standin::refuse_foreground(true);
  EXPECT_EQ(run(R"("op":"focus")", 50, &log), "refused");
  EXPECT_EQ(log, "Quillmere window: focus by viewer 31 on editor.exe not done (refused)\n");
  pw::standin::refuse_foreground(false);

  EXPECT_EQ(run(R"("op":"close")", 50), std::nullopt);
  pw::standin::fail_post(true);
  EXPECT_EQ(run(R"("op":"close")", 50), "refused");

  // A window that is not listed: gone, logged with "a program".
  EXPECT_EQ(run(R"("op":"min")", 999, &log), "gone");
  EXPECT_EQ(log, "Quillmere window: min by viewer 31 on a program not done (gone)\n");
}

TEST_F(Windows, AShowCommandThatDidNotTakeIsRefused) {
  pc::standin::set_windows({win(50, u"Hung")});
  pw::standin::set_extra(50, {std::nullopt, false, 1, true});
  for (const char* op : {R"("op":"min")", R"("op":"max")", R"("op":"snap","snap":"full")"})
    EXPECT_EQ(run(op, 50), "refused") << op;
  using R = winctl::WindowActionRequest;
  EXPECT_EQ(winctl::agent_window_action(R{true, 50, "", "min"}), winctl::kNotDone);
  EXPECT_EQ(winctl::agent_window_action(R{true, 50, "", "max"}), winctl::kNotDone);
  pw::standin::set_extra(50, {std::nullopt, true, 1, true});  // stays maximised
  EXPECT_EQ(run(R"("op":"restore")", 50), "refused");
  EXPECT_EQ(winctl::agent_window_action(R{true, 50, "", "restore"}), "ok");  // not minimised: restored enough for agents
}

TEST_F(Windows, AdminWindowsRefuseAllButFocus) {
  pc::standin::set_windows({win(60, u"Task Manager", {0, 0, 400, 400}, 99)});
  pw::standin::set_process(99, {u"Taskmgr.exe", 0, true});
  for (const char* op : {R"("op":"min")", R"("op":"close")", R"("op":"snap","snap":"left")"})
    EXPECT_EQ(run(op, 60), "admin") << op;
  pw::standin::refuse_foreground(true);
  EXPECT_EQ(run(R"("op":"focus")", 60), "admin");
  pw::standin::refuse_foreground(false);
  EXPECT_EQ(run(R"("op":"focus")", 60), std::nullopt);
  for (const auto& c : pw::standin::calls()) EXPECT_TRUE(c.rfind("show", 0) && c.rfind("close", 0) && c.rfind("place", 0)) << c;
}

TEST_F(Windows, SnapFillsHalfTheWorkAreaWithTheVisibleFrame) {
  pc::standin::set_windows({win(70, u"Editor", {100, 100, 900, 700})});
  pw::standin::set_extra(70, {pc::Box{107, 100, 893, 693}, true, 1});  // maximised, 7-pixel invisible borders
  EXPECT_EQ(run(R"("op":"snap","snap":"left")", 70), std::nullopt);
  auto calls = pw::standin::calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "show 70 9");  // restored first
  EXPECT_EQ(calls.back(), "place 70 -7 0 974 1047");
  pw::standin::set_extra(70, {pc::Box{0, 0, 960, 1040}, false, 1});  // the frame moved with the window
  EXPECT_EQ(run(R"("op":"snap","snap":"right")", 70), std::nullopt);
  EXPECT_EQ(pw::standin::calls().back(), "place 70 953 0 974 1047");
  pw::standin::set_extra(70, {std::nullopt, false, 1});  // no frame: no margins
  EXPECT_EQ(run(R"("op":"snap","snap":"right")", 70), std::nullopt);
  EXPECT_EQ(pw::standin::calls().back(), "place 70 960 0 960 1040");
  EXPECT_EQ(run(R"("op":"snap","snap":"full")", 70), std::nullopt);
  EXPECT_TRUE(pw::is_zoomed(70));
  pw::standin::fail_work_area(true);
  EXPECT_EQ(run(R"("op":"snap","snap":"left")", 70), "refused");
  pw::standin::fail_work_area(false);
  pw::standin::fail_place(true);
  EXPECT_EQ(run(R"("op":"snap","snap":"left")", 70), "refused");
}

TEST_F(Windows, MoveChecksTheTitleBarStrip) {
  pc::standin::set_windows({win(80, u"Editor")});
  struct Case {
    int x, y, w;
    std::optional<std::string> want;
  } cases[] = {
      {100, 100, 640, std::nullopt},
      {-5000, 100, 640, "offscreen"},      // the strip lies outside every monitor
      {3792, 100, 640, std::nullopt},      // the strip (inset by 8) keeps 40 pixels on the work area
      {3793, 100, 640, "offscreen"},       // 39 pixels
      {100, 1024, 640, std::nullopt},      // 16 rows on the work area
      {100, 1025, 640, "offscreen"},       // 15 rows: the rest is the task bar
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(R"("op":"move","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + R"(,"w":)" +
                      std::to_string(c.w) + R"(,"h":480)",
                  80),
              c.want)
        << c.x << "," << c.y;
  // Positions are relative to the screen origin; a maximised window is restored first.
  pw::standin::set_extra(80, {std::nullopt, true, 1});
  EXPECT_EQ(run(R"("op":"move","x":10,"y":20,"w":640,"h":480)", 80), std::nullopt);
  auto calls = pw::standin::calls();
  EXPECT_EQ(calls[calls.size() - 2], "show 80 9");
  EXPECT_EQ(calls.back(), "place 80 10 20 640 480");
  pw::standin::fail_place(true);
  EXPECT_EQ(run(R"("op":"move","x":10,"y":20,"w":640,"h":480)", 80), "refused");
}

TEST_F(Windows, BringToFrontActsOnListedWindowsOnly) {
  auto m = win(90, u"Minimised");
  m.facts.minimized = true;
  auto tool = win(91, u"Tool");
  tool.facts.ex_style = 0x80;
  pc::standin::set_windows({m, tool});
  winctl::bring_to_front(91);
  EXPECT_TRUE(pw::standin::calls().empty());
  winctl::bring_to_front(90);
  EXPECT_EQ(pw::standin::calls(), (std::vector<std::string>{"show 90 9", "top 90", "front 90"}));
  EXPECT_EQ(pc::foreground_window(), 90u);
  winctl::bring_to_front(90);  // already in front: nothing more
  EXPECT_EQ(pw::standin::calls().size(), 3u);
}

TEST_F(Windows, AgentTargetsBySentence) {
  auto front = win(2, u"report - Editor");
  auto tool = win(9, u"Palette");
  tool.facts.ex_style = 0x80;
  auto own = win(8, u"Quillmere banner", {0, 0, 400, 40}, 4242);
  pc::standin::set_windows({win(1, u"notes - EDITOR"), front, win(3, u"x - editor"), win(4, u"y - editor"),
                            win(5, u"\u00c9cole"), tool, own});
  pc::standin::set_foreground(2);
  using R = winctl::WindowActionRequest;
  auto by_title = [](std::string t, std::string a) { return R{false, 0, std::move(t), std::move(a)}; };
  auto by_id = [](std::int64_t id, std::string a) { return R{true, id, "", std::move(a)}; };

  EXPECT_EQ(winctl::agent_window_action(by_title("EDITOR", "max")), winctl::many_matches(4));
  EXPECT_EQ(winctl::many_matches(5), "title matches 5 windows. Pass id from GET /windows so the right one is used.");
  EXPECT_EQ(winctl::agent_window_action(by_title("nothing", "min")), winctl::kNoTitle);
  EXPECT_EQ(winctl::title_matches(winctl::list_agent_windows(), "\u00e9cole").size(), 0u);  // non-ASCII case counts
  EXPECT_EQ(winctl::title_matches(winctl::list_agent_windows(), "\u00c9COLE").size(), 1u);
  EXPECT_EQ(winctl::title_matches(winctl::list_agent_windows(), "").size(), 5u);
  // "focus" with many matches takes the one in front.
  EXPECT_EQ(winctl::agent_window_action(by_title("editor", "focus")), "ok");
  EXPECT_EQ(pc::foreground_window(), 2u);
  EXPECT_EQ(winctl::agent_window_action(by_title("notes", "min")), "ok");
  EXPECT_TRUE(pw::is_iconic(1));

  EXPECT_EQ(winctl::agent_window_action(by_id(0, "min")), winctl::kNotAWindow);
  EXPECT_EQ(winctl::agent_window_action(by_id(12345, "min")), winctl::kNotAWindow);
  // An unlisted window acts, but "focus" on it is refused since it did not come forward.
  EXPECT_EQ(winctl::agent_window_action(by_id(9, "max")), "ok");
  EXPECT_EQ(winctl::agent_window_action(by_id(9, "focus")), winctl::kNotFront);
  // The host's own windows are never acted on.
  for (const char* a : {"min", "move", "focus"}) EXPECT_EQ(winctl::agent_window_action(by_id(8, a)), winctl::kOwnWindow) << a;
  EXPECT_EQ(winctl::agent_window_action(by_title("banner", "min")), winctl::kNoTitle);

  R mv = by_id(3, "move");
  mv.x = 50, mv.y = 60, mv.w = 800, mv.h = 600;
  EXPECT_EQ(winctl::agent_window_action(mv), "ok");
  EXPECT_EQ(pw::standin::calls().back(), "place 3 50 60 800 600");
  mv.x = -7000;
  EXPECT_EQ(winctl::agent_window_action(mv), winctl::kOffscreen);
  mv.x = 50;
  pw::standin::fail_place(true);
  EXPECT_EQ(winctl::agent_window_action(mv), winctl::kNotMoved);
}
