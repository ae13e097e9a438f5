#include <gtest/gtest.h>

#include <cstdlib>

#include "src/capture/device.hpp"
#include "src/capture/gdi.hpp"
#include "src/encode/video.hpp"

using namespace capture;
namespace pc = platform::capture;
using namespace std::chrono_literals;

namespace {

screens::Screen screen_on(std::uint32_t adapter, std::uint32_t output, std::int32_t w, std::int32_t h) {
  screens::Screen s;
  s.id = "t";
  s.label = "Screen 1 of 1 \u00b7 T";
  s.width = w;
  s.height = h;
  s.adapter = adapter;
  s.output = output;
  s.no_output = false;
  return s;
}

// A picture whose pixel (x, y) is (x, y, 7, 0), so every turn shows.
pc::Pixels numbered(std::uint32_t w, std::uint32_t h) {
  pc::Pixels p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* q = &p.bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      q[0] = static_cast<std::uint8_t>(x), q[1] = static_cast<std::uint8_t>(y), q[2] = 7, q[3] = 0;
    }
  return p;
}

struct Fresh : ::testing::Test {
  void SetUp() override {
    pc::standin::reset();
    forget_device(0);
    forget_device(1);
  }
  void TearDown() override { SetUp(); }
};

using DeviceCache = Fresh;
using GdiCopy = Fresh;

}  // namespace

TEST_F(DeviceCache, OneDevicePerAdapterUntilItIsRemoved) {
  auto a = open_device(screen_on(0, 0, 1920, 1080));
  auto b = open_device(screen_on(0, 1, 1280, 1024));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->handle.serial, b->handle.serial);
  EXPECT_EQ(a->device, b->device);
  EXPECT_EQ(cached_devices(), 1u);
  EXPECT_EQ(pc::standin::devices_made(), 1u);

  pc::standin::set_device_removed(0, true);
  pc::standin::set_device_removed(0, false);
  auto c = open_device(screen_on(0, 0, 1920, 1080));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handle.serial, a->handle.serial + 1);
  EXPECT_EQ(cached_devices(), 1u);

  // A duplication that fails on a removed device takes the device out of the cache.
  pc::standin::set_device_removed(0, true);
  pc::standin::fail_duplication("E_NOTIMPL");
  auto e = open_device(screen_on(0, 0, 1920, 1080));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "E_NOTIMPL");
  EXPECT_EQ(cached_devices(), 0u);
}

TEST_F(DeviceCache, DeviceCreationFailureIsTheLastCallsError) {
  pc::standin::fail_device_creation(1, "D3D11CreateDevice: no adapter");
  auto a = open_device(screen_on(1, 0, 800, 600));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, "D3D11CreateDevice: no adapter");
  EXPECT_EQ(cached_devices(), 0u);
}

TEST_F(DeviceCache, TurnedMonitorIsReadUpright) {
  pc::standin::set_rotation_code(2);  // 90 degrees
  auto mc = open_device(screen_on(0, 0, 1080, 1920));
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->rotation, 90u);
  EXPECT_EQ(mc->frame_width, 1920u);
  EXPECT_EQ(mc->frame_height, 1080u);

  // A small turned frame: 3 wide, 2 high as delivered.
  auto tex = pc::create_texture(*mc->device, 3, 2, pc::kFormatBgra, false);
  ASSERT_TRUE(tex);
  pc::standin::push_outcome({pc::Acquire::frame, {}, pc::kFormatBgra, numbered(3, 2)});
  auto got = pc::acquire_frame(*mc->duplication, 0);
  ASSERT_TRUE(got.texture);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_staging(*mc, *got.texture, out));
  ASSERT_EQ(out.size(), 3u * 2 * 4);
  // Rotation 90: source (x, y) lands at x * H + (H - 1 - y) in a picture H wide.
  auto at = [&](std::size_t i) { return std::pair<int, int>(out[i * 4], out[i * 4 + 1]); };
  EXPECT_EQ(at(0), (std::pair<int, int>(0, 1)));
  EXPECT_EQ(at(1), (std::pair<int, int>(0, 0)));
  EXPECT_EQ(at(4), (std::pair<int, int>(2, 1)));
  EXPECT_EQ(mc->frame_width, 3u);  // a new staging texture takes the texture's size
}

TEST(Unturn, EachTurnMapsTheCorners) {
  auto p = numbered(3, 2);
  struct Case {
    std::uint32_t rot;
    std::size_t index_of_origin;  // where source (0, 0) lands
  };
  for (auto c : {Case{0, 0}, Case{90, 1}, Case{180, 5}, Case{270, 4}}) {
    std::vector<std::uint8_t> out;
    unturn(p.bgra, 3, 2, c.rot, out);
    EXPECT_EQ(out[c.index_of_origin * 4 + 0], 0) << c.rot;
    EXPECT_EQ(out[c.index_of_origin * 4 + 1], 0) << c.rot;
    EXPECT_EQ(out[c.index_of_origin * 4 + 2], 7) << c.rot;
  }
}

TEST(CpuScaleSwitch, OnlyExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{"1", true}, Case{" 1", false}, Case{"true", false}, Case{"01", false}, Case{"", false},
                 Case{nullptr, false}}) {
    if (c.value)
      setenv("QUILLMERE_CPU_SCALE", c.value, 1);
    else
      unsetenv("QUILLMERE_CPU_SCALE");
    EXPECT_EQ(cpu_scale_env(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QUILLMERE_CPU_SCALE");
}

TEST_F(GdiCopy, LimitsAndSizes) {
  pc::standin::set_desktop(0, 0, numbered(64, 48));
  auto big = gdi_copy(Rect{0, 0, 7681, 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "picture is too large");
  EXPECT_EQ(pc::standin::gdi_copies(), 0u);  // refused before anything is copied

  auto thin = gdi_copy(Rect{5, 6, 0, 10});
  ASSERT_TRUE(thin);
  EXPECT_EQ(thin->width, 1u);
  EXPECT_EQ(thin->bgra[0], 5);
  EXPECT_EQ(thin->bgra[1], 6);
  EXPECT_EQ(thin->bgra[3], 0);  // GDI leaves the fourth byte 0

  // A height limit below 90 counts as 90.
  auto small = gdi_copy_scaled(Rect{0, 0, 1920, 1080}, 50);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->height, video::encode_size(1920, 1080, 90).second);

  pc::standin::set_gdi_failure("the screen did not answer");
  auto failed = copy_screen(Rect{0, 0, 10, 10}, false, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "the screen did not answer");
}

TEST_F(GdiCopy, ThreadAnswersJobsInOrderAndIsLeftBehindWhenStuck) {
  pc::standin::set_desktop(0, 0, numbered(16, 16));
  std::string err;
  auto c = ScreenCopier::start(copy_screen, true, &err);
  ASSERT_FALSE(c->inline_mode());
  c->issue(CopyJob{{}, Rect{1, 2, 4, 4}, false, 0, 77});
  EXPECT_TRUE(c->busy());
  std::optional<CopyAnswer> a;
  for (int i = 0; i < 400 && !a; ++i) {
    a = c->take_answer();
    if (!a) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(a);
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(a->tag, 77u);
  EXPECT_EQ(a->rect, (Rect{1, 2, 4, 4}));
  ASSERT_TRUE(a->result);
  EXPECT_EQ(a->result->bgra[0], 1);

  // Idle thread: the drop returns as soon as the thread ended.
  auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);

  // A copy that never returns: the drop gives up after about 500 ms.
  auto stuck = ScreenCopier::start(copy_screen, true, &err);
  pc::standin::hold_gdi(true);
  stuck->issue(CopyJob{{}, Rect{0, 0, 4, 4}, false, 0, 1});
  std::this_thread::sleep_for(20ms);
  t0 = std::chrono::steady_clock::now();
  stuck.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  pc::standin::hold_gdi(false);  // the left thread finishes on its own
  std::this_thread::sleep_for(20ms);
}

TEST_F(GdiCopy, InlineCopierAnswersThroughTheSameQueue) {
  std::string err;
  auto c = ScreenCopier::start(copy_screen, false, &err);
  ASSERT_TRUE(c->inline_mode());
  c->issue(CopyJob{{}, Rect{0, 0, 2, 2}, false, 0, 5});
  EXPECT_FALSE(c->busy());
  auto a = c->take_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 5u);
}

TEST(CopySizeNote, WrittenOnce) {
  CopySizeNote n;
  note_copy_size(n, 1, 2, 3, 4);
  note_copy_size(n, 1, 2, 3, 4);
  EXPECT_TRUE(n.written);
  EXPECT_EQ(n.count, 1u);
}
