#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "platform/windows.hpp"
#include "src/services/viewer/surface.hpp"

namespace pc = platform::capture;
namespace pw = platform::windows;

namespace {

struct FakeStreams final : services::SurfaceStreams {
  bool is_closed = false;
  bool close_while_starting = false;
  bool run[3] = {false, false, false};
  std::atomic<std::uint8_t> f{0};
  std::vector<std::string> calls;
  bool closed() const override { return is_closed; }
  void stop(int slot) override {
    calls.push_back("stop " + std::to_string(slot));
    run[slot == 2 ? 2 : 1] = false;
  }
  bool running(int slot) override { return run[slot == 2 ? 2 : 1]; }
  void start_monitor(std::uint64_t n) override {
    calls.push_back("mon " + std::to_string(n));
    run[1] = true;
    if (close_while_starting) is_closed = true;
  }
  void start_window(pc::WindowId w) override {
    calls.push_back("win " + std::to_string(w));
    run[2] = true;
  }
  std::atomic<std::uint8_t>& focus() override { return f; }
  std::atomic<pc::WindowId> w{0};
  std::atomic<pc::WindowId>& window() override { return w; }
};

pc::standin::FakeWindow win(pc::WindowId id) {
  pc::standin::FakeWindow w;
  w.id = id;
  w.facts.visible = true;
  w.facts.rect = pc::Box{0, 0, 400, 300};
  w.facts.title = u"Editor";
  w.facts.pid = 77;
  return w;
}

struct Surface : ::testing::Test {
  void SetUp() override {
    pc::standin::reset();
    pw::standin::reset();
  }
  void TearDown() override {
    pc::standin::reset();
    pw::standin::reset();
  }
};

}  // namespace

TEST(SurfaceParse, Table) {
  using services::SurfaceRequest;
  struct Case {
    const char* text;
    std::size_t kind;  // variant index
    std::int64_t value;
  } cases[] = {
      {R"({"t":"surface","kind":"mon","n":1})", 2, 1},
      {R"({"t":"surface","kind":"mon"})", 2, 0},
      {R"({"t":"surface","kind":"mon","n":-1})", 2, 0},
      {R"({"t":"surface","kind":"win","id":123})", 3, 123},
      {R"({"t":"surface","kind":"win","id":-5})", 3, -5},
      {R"({"t":"surface","kind":"win","id":9223372036854775808})", 3, 0},
      {R"({"t":"surface","kind":"win","id":"12"})", 3, 0},
      {R"({"t":"surface","kind":"off","slot":2})", 4, 2},
      {R"({"t":"surface","kind":"off","slot":258})", 4, 2},  // low 8 bits
      {R"({"t":"surface","kind":"off"})", 4, 1},
      {R"({"t":"focus","slot":2})", 1, 2},
      {R"({"t":"focus"})", 1, 0},
      {R"({"t":"surface","kind":"tv"})", 0, 0},
      {R"({"t":"surface"})", 0, 0},
      {R"({"t":"other"})", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = services::parse_surface_request(c.text);
    ASSERT_EQ(r.index(), c.kind) << c.text;
    std::int64_t v = 0;
    if (auto* f = std::get_if<services::SurfaceFocus>(&r)) v = f->slot;
    if (auto* m = std::get_if<services::SurfaceMonitor>(&r)) v = static_cast<std::int64_t>(m->n);
    if (auto* w = std::get_if<services::SurfaceWindow>(&r)) v = w->id;
    if (auto* o = std::get_if<services::SurfaceOff>(&r)) v = o->slot;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST_F(Surface, MonitorStreamsReplaceEachOtherAndStopWhenClosed) {
  FakeStreams s;
  services::apply_surface_request(s, services::SurfaceMonitor{1});
  services::apply_surface_request(s, services::SurfaceMonitor{1});
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop 1", "mon 1", "stop 1", "mon 1"}));
  s.calls.clear();
  s.close_while_starting = true;
  services::apply_surface_request(s, services::SurfaceMonitor{0});
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop 1", "mon 0", "stop 1"}));
  s.calls.clear();
  services::apply_surface_request(s, services::SurfaceMonitor{0});
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(Surface, WindowStreamsOnlyForListedWindows) {
  auto m = win(40);
  m.facts.minimized = true;
  pc::standin::set_windows({m});
  FakeStreams s;
  services::apply_surface_request(s, services::SurfaceWindow{41});
  EXPECT_TRUE(s.calls.empty());
  s.f = 2;
  services::apply_surface_request(s, services::SurfaceWindow{40});
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop 2", "win 40"}));
  EXPECT_EQ(s.f.load(), 0);  // the focused window picture was replaced
  EXPECT_EQ(s.w.load(), 40u);
  EXPECT_FALSE(pw::is_iconic(40));
  EXPECT_EQ(pc::foreground_window(), 40u);
  s.is_closed = true;
  s.calls.clear();
  services::apply_surface_request(s, services::SurfaceWindow{40});
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(Surface, FocusAndOff) {
  pc::standin::set_windows({win(40), win(42)});
  FakeStreams s;
  services::apply_surface_request(s, services::SurfaceFocus{1});  // no monitor stream: the main picture
  EXPECT_EQ(s.f.load(), 0);
  services::apply_surface_request(s, services::SurfaceWindow{40});
  pc::standin::set_foreground(42);
  auto before = pw::standin::calls().size();
  services::apply_surface_request(s, services::SurfaceFocus{2});
  EXPECT_EQ(s.f.load(), 2);
  EXPECT_EQ(pc::foreground_window(), 40u);  // brought to the front once
  pc::standin::set_foreground(42);
  auto after = pw::standin::calls().size();
  EXPECT_GT(after, before);
  services::apply_surface_request(s, services::SurfaceFocus{2});
  EXPECT_EQ(pw::standin::calls().size(), after);  // not again
  EXPECT_EQ(pc::foreground_window(), 42u);
  services::apply_surface_request(s, services::SurfaceFocus{7});  // other numbers mean the window slot
  EXPECT_EQ(s.f.load(), 2);
  services::apply_surface_request(s, services::SurfaceOff{2});
  EXPECT_EQ(s.f.load(), 0);
  EXPECT_EQ(s.calls.back(), "stop 2");
  services::apply_surface_request(s, services::SurfaceOff{0});  // slot 0 stops the monitor slot
  EXPECT_EQ(s.calls.back(), "stop 1");
}
