#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "platform/capture.hpp"
#include "src/capture/loop.hpp"

using namespace capture;
using namespace std::chrono_literals;
namespace pc = platform::capture;

namespace {

const Mono T0 = Mono{} + 500s;

pc::Pixels solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  pc::Pixels p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) p.bgra[i] = b, p.bgra[i + 1] = g, p.bgra[i + 2] = r;
  return p;
}

pc::GdiMonitor mon(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{x, y, x + w, y + h}};
}
pc::OutputDesc out(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return pc::OutputDesc{true, u"\\\\.\\DISPLAY1", pc::Box{x, y, x + w, y + h}, true};
}

// Moved by hand; a sleep moves it on at once, by `slack` more than asked
// (a system timer wakes late).
class RigClock final : public LoopClock {
 public:
  Mono now() override { return t_; }
  void sleep(Nanos d) override {
    if (d.count() > 0) t_ += d + slack;
  }
  void advance(Nanos d) { t_ += d; }
  Nanos slack{0};

 private:
  Mono t_ = T0;
};

// A loop on the stand-in's desktop and a clock moved by hand; the test plays
// the encode thread.
struct Rig {
  RigClock clock;
  CaptureArgs args;
  std::unique_ptr<CaptureLoop> loop;
  std::vector<Picture> pictures;
  std::vector<Nanos> ages;  // of each picture when it was handed over
  bool keep_pixels = true;
  Nanos encode_time = 2ms;  // what each result says its encode took

  explicit Rig(std::int32_t requested = -1) {
    args.frame_slot = std::make_shared<FrameSlot>();
    args.rect = std::make_shared<StreamRect>();
    args.keyframe = std::make_shared<KeyframeFlag>(false);
    args.stop = std::make_shared<StopFlag>(false);
    args.status = std::make_shared<ScreenStatus>();
    args.status->requested = requested;
    args.view = std::make_shared<ViewSettings>();
    args.picture = std::make_shared<PicStatus>();
    args.cursor = std::make_shared<CursorState>(T0 - 1s);
    args.notice = std::make_shared<FrameNotice>();
    args.activity = std::make_shared<ScreenActivity>(T0);
    args.main = false;
  }
  void begin() {
    LoopOptions o;
    o.clock = &clock;
    o.encode_thread = false;
    o.copy_thread = false;
    loop = std::make_unique<CaptureLoop>(args, o);
    ASSERT_TRUE(loop->start());
  }
  // Runs passes for `d` of loop time; every picture handed over gets a result.
  void run_for(Nanos d) {
    Mono until = clock.now() + d;
    while (clock.now() < until) {
      loop->pass();
      if (auto p = loop->picture_slot()->take()) {
        EncodeResult r;
        r.ok = true;
        r.size = 1000;
        r.width = p->width, r.height = p->height, r.fps = p->fps;
        r.keyframe = p->keyframe;
        r.opened = pictures.empty();
        r.textures = true;
        r.level = p->level;
        r.encode_time = encode_time;
        ages.push_back(clock.now() - p->captured_at);
        if (!keep_pixels) p->pixels = BgraPixels{};  // the pool texture goes back, as from the encoder
        pictures.push_back(std::move(*p));
        loop->results()->push(r);
      }
      clock.advance(1ms);
    }
  }
  std::size_t fresh_count() const {
    std::size_t n = 0;
    for (const auto& p : pictures) n += p.fresh;
    return n;
  }
};

struct Desk : ::testing::Test {
  void SetUp() override {
    pc::standin::reset();
    forget_device(0);
    unsetenv("QUILLMERE_CPU_SCALE");
  }
  void TearDown() override { SetUp(); }
};

using GdiOnly = Desk;
using Duplicated = Desk;
using ScreenChoice = Desk;

}  // namespace

TEST_F(GdiOnly, ChangedScreenGivesANewPictureAndAStillOneNone) {
  pc::standin::set_displays({{mon(0, 0, 64, 48)}, false, {}});  // no DXGI: GDI copies only
  pc::standin::set_desktop(0, 0, solid(64, 48, 10, 20, 30));
  Rig rig;
  rig.begin();
  rig.run_for(100ms);
  EXPECT_TRUE(rig.loop->gdi_only());
  ASSERT_FALSE(rig.pictures.empty());
  const auto& first = rig.pictures.front();
  EXPECT_TRUE(first.keyframe);
  EXPECT_TRUE(first.fresh);
  auto& px = std::get<BgraPixels>(first.pixels).bytes;
  ASSERT_GE(px.size(), 4u);
  EXPECT_EQ(px[0], 10);
  EXPECT_EQ(px[2], 30);
  EXPECT_EQ(rig.args.status->label, "Screen 1 of 1 \u00b7 DISPLAY1");
  EXPECT_FALSE(rig.args.status->off);
  {
    std::lock_guard lk(rig.args.rect->mu);
    EXPECT_EQ(rig.args.rect->width, 64);
  }

  // Still: no fresh picture beyond the start-up refreshes.
  rig.run_for(1s);
  auto fresh = rig.fresh_count();
  rig.run_for(600ms);
  EXPECT_EQ(rig.fresh_count(), fresh);

  pc::standin::set_desktop(0, 0, solid(64, 48, 200, 100, 50));
  rig.run_for(100ms);
  EXPECT_EQ(rig.fresh_count(), fresh + 1);
  EXPECT_EQ(std::get<BgraPixels>(rig.pictures.back().pixels).bytes[0], 200);

  rig.args.stop->store(true);
  EXPECT_FALSE(rig.loop->pass());
}

// While busy the copies are scaled; the switch back to full copies differs
// in size but is no screen activity, so a still screen settles.
TEST_F(GdiOnly, SwitchBetweenScaledAndFullCopiesSettles) {
  pc::standin::set_displays({{mon(0, 0, 64, 480)}, false, {}});
  pc::standin::set_desktop(0, 0, solid(64, 480, 1, 1, 1));
  Rig rig;
  rig.args.view->quality = 0;  // copies scaled to 360 lines while busy
  rig.begin();
  rig.run_for(1200ms);
  pc::standin::set_desktop(0, 0, solid(64, 480, 2, 2, 2));
  rig.run_for(600ms);
  auto fresh = rig.fresh_count();
  rig.run_for(1500ms);
  EXPECT_EQ(rig.fresh_count(), fresh);
  EXPECT_FALSE(rig.args.activity->busy(rig.clock.now()));
}

TEST_F(GdiOnly, FailedCopyWaits200Milliseconds) {
  pc::standin::set_displays({{mon(0, 0, 32, 32)}, false, {}});
  pc::standin::set_gdi_failure("the screen did not answer");
  Rig rig;
  rig.begin();
  rig.loop->pass();
  Mono before = rig.clock.now();
  rig.loop->pass();
  EXPECT_GE(rig.clock.now() - before, 200ms);
  EXPECT_TRUE(rig.pictures.empty());
}

// Copies that take most of a frame interval (a large screen under wine):
// the changed picture already copied goes when its interval is up instead
// of being thrown away for a copy that ends late, so pictures keep the
// frame rate; at 15 fps a copy still fits before each picture's time, so
// the pictures stay fresh.
TEST_F(GdiOnly, SlowCopiesKeepTheFrameRate) {
  for (auto [copy, fps, want_min, want_max] :
       {std::tuple{23ms, 30, 29, 31}, std::tuple{12ms, 30, 29, 31}, std::tuple{23ms, 15, 14, 16}}) {
    SCOPED_TRACE(copy.count());
    SCOPED_TRACE(fps);
    pc::standin::reset();
    pc::standin::set_displays({{mon(0, 0, 64, 48)}, false, {}});
    Rig rig;
    rig.args.view->fps = static_cast<std::uint8_t>(fps);
    std::uint8_t shade = 0;
    pc::standin::on_gdi_copy([&] {
      rig.clock.advance(copy);
      pc::standin::set_desktop(0, 0, solid(64, 48, ++shade, 0, 0));
    });
    rig.begin();
    rig.run_for(2s);
    auto before = rig.pictures.size();
    rig.run_for(1s);
    auto shown = rig.pictures.size() - before;
    EXPECT_GE(shown, static_cast<std::size_t>(want_min));
    EXPECT_LE(shown, static_cast<std::size_t>(want_max));
    Nanos oldest{0};
    for (auto k = before; k < rig.ages.size(); ++k) oldest = std::max(oldest, rig.ages[k]);
    EXPECT_LE(oldest, fps == 30 ? 12ms : 3ms);
    pc::standin::on_gdi_copy(nullptr);
  }
}

// A screen that changes every frame, copies of about 20 ms and a 33 ms
// frame interval: each copy is started so that it ends as its picture falls
// due, so 30 pictures a second come out, each copied once and handed over
// as soon as it is copied; also when the copies' times spread, one of them
// is now and then far slower, and the timer wakes late.
TEST_F(GdiOnly, BusyScreenCopiesEndWhenTheirPictureIsDue) {
  struct Case {
    const char* what;
    std::vector<int> copies_ms;  // taken in turn
    Nanos slack;
  };
  const Case cases[] = {
      {"20 ms copies", {20}, 0ms},
      {"12 ms copies", {12}, 0ms},
      {"copies of 9 to 16 ms", {9, 14, 11, 16, 10, 13, 12}, 1ms},
      {"20 ms copies, a late timer", {20}, 1ms},
      {"copies of 16 to 24 ms", {16, 24, 19, 22, 17, 23, 20}, 1ms},
      {"a slow copy now and then", {20, 20, 21, 19, 45, 20, 20, 21, 20, 19, 20}, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pc::standin::reset();
    pc::standin::set_displays({{mon(0, 0, 64, 48)}, false, {}});
    Rig rig;
    rig.clock.slack = c.slack;
    rig.keep_pixels = false;
    std::uint8_t shade = 0;
    std::size_t copies = 0;
    pc::standin::on_gdi_copy([&] {
      rig.clock.advance(std::chrono::milliseconds(c.copies_ms[copies++ % c.copies_ms.size()]));
      pc::standin::set_desktop(0, 0, solid(64, 48, ++shade, 0, 0));
    });
    rig.begin();
    rig.run_for(2s);
    const auto pictures0 = rig.pictures.size(), copies0 = copies;
    rig.run_for(1s);
    const auto shown = rig.pictures.size() - pictures0;
    EXPECT_GE(shown, c.copies_ms.size() > 8 ? 28u : 29u);
    EXPECT_LE(shown, 31u);
    EXPECT_LE(copies - copies0, shown + 2) << "copies made and thrown away";
    std::vector<Nanos> ages(rig.ages.begin() + static_cast<std::ptrdiff_t>(pictures0), rig.ages.end());
    std::sort(ages.begin(), ages.end());
    ASSERT_FALSE(ages.empty());
    EXPECT_LE(ages[ages.size() / 2], 4ms) << "a picture waits after its copy";
    pc::standin::on_gdi_copy(nullptr);
  }
}

// A busy screen copied scaled (GDI only): each picture goes to the encoder
// as the copy made it, with no second copy of its own size, and the report
// counts the scale inside the copy as scale, not as copy time.
TEST_F(GdiOnly, ScaledCopiesGoAsTheyAreAndTheirScaleIsReportedAsScale) {
  pc::standin::set_displays({{mon(0, 0, 64, 480)}, false, {}});
  Rig rig;
  rig.args.view->quality = 0;  // copies scaled to 360 lines while busy
  std::uint8_t shade = 0;
  std::size_t copies = 0;
  pc::standin::on_gdi_copy([&] {
    ++copies;
    rig.clock.advance(10ms);
    pc::standin::set_desktop(0, 0, solid(64, 480, ++shade, 0, 0));
  });
  rig.begin();
  rig.run_for(2s);
  pc::standin::on_gdi_copy(nullptr);
  std::size_t scaled = 0;
  for (const auto& p : rig.pictures) scaled += p.height < 480;
  ASSERT_GT(scaled, 20u);
  EXPECT_EQ(rig.loop->same_size_copies(), 0u);
  // The changed copies' time, 10 ms each on this clock, is the copy's; the
  // scale inside them is the scale's.
  auto t = rig.loop->work_times();
  EXPECT_GT(t.scalings, 20u);
  EXPECT_GT(t.scale, 0ns);
  EXPECT_GE(t.copy + t.scale, 10ms * t.scalings);
  EXPECT_LE(t.copy + t.scale, 10ms * copies);
  // Still again: the last picture repeats as it was.
  auto last = std::get<BgraPixels>(rig.pictures.back().pixels).bytes;
  rig.run_for(1500ms);
  EXPECT_EQ(std::get<BgraPixels>(rig.pictures.back().pixels).bytes.size(), last.size());
}

TEST_F(ScreenChoice, MissingMonitorIsOffUntilItIsConnected) {
  pc::standin::set_displays({{mon(0, 0, 32, 32), mon(32, 0, 32, 32)}, false, {}});
  pc::standin::set_desktop(0, 0, solid(96, 32, 1, 2, 3));
  Rig rig(2);
  rig.begin();
  rig.args.keyframe->store(false);
  Mono before = rig.clock.now();
  rig.loop->pass();
  EXPECT_GE(rig.clock.now() - before, 100ms);
  EXPECT_EQ(rig.args.status->label, "Screens are off");
  EXPECT_TRUE(rig.args.status->off);
  pc::standin::set_displays({{mon(0, 0, 32, 32), mon(32, 0, 32, 32), mon(64, 0, 32, 32)}, false, {}});
  rig.run_for(1100ms);
  EXPECT_EQ(rig.args.status->index, 2u);
  EXPECT_FALSE(rig.pictures.empty());
  EXPECT_TRUE(rig.pictures.front().keyframe);
}

TEST_F(ScreenChoice, NextScreenWrapsInFollowMode) {
  pc::standin::set_displays({{mon(0, 0, 32, 32), mon(32, 0, 32, 32), mon(64, 0, 32, 32)}, false, {}});
  Rig rig;
  rig.begin();
  rig.loop->pass();
  EXPECT_EQ(rig.args.status->index, 0u);
  for (std::uint64_t want : {1u, 2u, 0u}) {
    rig.args.status->screen_wanted = true;
    rig.loop->pass();
    EXPECT_EQ(rig.args.status->index, want);
    EXPECT_FALSE(rig.args.status->screen_wanted.load());
  }
}

TEST_F(Duplicated, FailuresAndReopening) {
  pc::standin::set_displays({{mon(0, 0, 64, 32)}, true, {{true, false, {out(0, 0, 64, 32)}}}});
  Rig rig;
  rig.begin();
  rig.loop->pass();
  ASSERT_TRUE(rig.loop->has_device());
  // Time-outs never count; two unlisted failures then a frame: no reopening.
  for (int i = 0; i < 5; ++i) pc::standin::push_outcome({pc::Acquire::timeout});
  pc::standin::push_outcome({pc::Acquire::failed, {}, pc::kFormatBgra, {}, 0x1234});
  pc::standin::push_outcome({pc::Acquire::failed, {}, pc::kFormatBgra, {}, 0x1234});
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 5, 5, 5)});
  testing::internal::CaptureStderr();
  rig.run_for(50ms);
  auto quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("opening graphics capture again"), std::string::npos) << quiet;

  for (int i = 0; i < 3; ++i) pc::standin::push_outcome({pc::Acquire::failed, {}, pc::kFormatBgra, {}, 0x1234});
  testing::internal::CaptureStderr();
  rig.run_for(50ms);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Vell capture: desktop duplication kept failing: "), std::string::npos) << log;
  EXPECT_NE(log.find("Quillmere: graphics capture is back for Screen 1 of 1"), std::string::npos) << log;
  EXPECT_TRUE(rig.loop->has_device());

  // Lost access with the stop flag raised: no tries, the loop ends next pass.
  pc::standin::push_outcome({pc::Acquire::access_lost, {}, pc::kFormatBgra, {}, -2005270490});
  pc::standin::fail_duplication("E_NOTIMPL");
  rig.args.stop->store(false);
  testing::internal::CaptureStderr();
  rig.run_for(1s);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Vell capture: opening again failed: E_NOTIMPL"), std::string::npos) << log;
  // Every try failed: the next screen step falls back to GDI copies.
  EXPECT_TRUE(rig.loop->gdi_only());
}

TEST_F(Duplicated, GpuScalerMakesNv12AndFallsBackToTheCpu) {
  pc::standin::set_displays({{mon(0, 0, 64, 32)}, true, {{true, false, {out(0, 0, 64, 32)}}}});
  Rig rig;
  rig.begin();
  rig.loop->pass();
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 255, 255, 255)});
  rig.run_for(30ms);
  ASSERT_FALSE(rig.pictures.empty());
  auto* nv = std::get_if<Nv12Pixels>(&rig.pictures.front().pixels);
  ASSERT_TRUE(nv);
  EXPECT_TRUE(nv->bytes_valid);  // the first GPU picture is always read back
  EXPECT_TRUE(nv->texture);
  ASSERT_FALSE(nv->bytes.empty());
  EXPECT_EQ(nv->bytes[0], 235);  // white in studio range
  EXPECT_TRUE(rig.loop->gpu_scaler());

  // Every pool texture still with the encoder: no picture, no message.
  std::vector<Picture> held = std::move(rig.pictures);
  rig.pictures.clear();
  for (int i = 0; i < 6; ++i) {
    pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 0, 0, std::uint8_t(i))});
    rig.run_for(40ms);
    for (auto& p : rig.pictures) held.push_back(std::move(p));
    rig.pictures.clear();
  }
  EXPECT_FALSE(rig.loop->cpu_scale());
  std::size_t with_texture = 0;
  for (auto& p : held)
    if (auto* n = std::get_if<Nv12Pixels>(&p.pixels); n && n->texture) ++with_texture;
  EXPECT_EQ(with_texture, 4u);
  held.clear();

  // A failing blit moves the device to the CPU path for good.
  pc::standin::fail_blit(true);
  testing::internal::CaptureStderr();
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 1, 2, 3)});
  rig.run_for(40ms);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Quillmere capture: the GPU scaler stopped (scripted: the blit failed); scaling with the CPU"),
            std::string::npos)
      << log;
  EXPECT_TRUE(rig.loop->cpu_scale());
  ASSERT_FALSE(rig.pictures.empty());
  EXPECT_TRUE(std::holds_alternative<BgraPixels>(rig.pictures.back().pixels));
  EXPECT_EQ(std::get<BgraPixels>(rig.pictures.back().pixels).bytes[0], 1);
}

TEST_F(Duplicated, CpuScaleSwitchAndMissingVideoProcessor) {
  pc::standin::set_displays({{mon(0, 0, 64, 32)}, true, {{true, false, {out(0, 0, 64, 32)}}}});
  setenv("QUILLMERE_CPU_SCALE", "1", 1);
  {
    Rig rig;
    rig.begin();
    rig.loop->pass();
    pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 9, 9, 9)});
    rig.run_for(30ms);
    EXPECT_FALSE(rig.loop->gpu_scaler());
    ASSERT_FALSE(rig.pictures.empty());
    EXPECT_TRUE(std::holds_alternative<BgraPixels>(rig.pictures.front().pixels));
    EXPECT_EQ(pc::standin::blits(), 0u);
  }
  unsetenv("QUILLMERE_CPU_SCALE");
  pc::standin::set_video_processor(false);  // what Wine answers
  Rig rig;
  rig.begin();
  rig.loop->pass();
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 9, 9, 9)});
  rig.run_for(30ms);
  EXPECT_TRUE(rig.loop->cpu_scale());
  ASSERT_FALSE(rig.pictures.empty());
  EXPECT_TRUE(std::holds_alternative<BgraPixels>(rig.pictures.front().pixels));
}

TEST_F(Duplicated, SilentDuplicationFallsBackToScreenCopies) {
  pc::standin::set_displays({{mon(0, 0, 64, 32)}, true, {{true, false, {out(0, 0, 64, 32)}}}});
  pc::standin::set_desktop(0, 0, solid(64, 32, 7, 7, 7));
  Rig rig;
  rig.begin();
  rig.loop->pass();
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 7, 7, 7)});
  rig.run_for(50ms);
  auto before = rig.fresh_count();
  // The pointer keeps moving; duplication reports nothing at all.
  testing::internal::CaptureStderr();
  // Once triggered (2 s), the first copy becomes the reference; while
  // duplication delivered since the restart, the next comes 2 s later.
  for (int i = 0; i < 100; ++i) {
    pc::standin::set_cursor(pc::Point{i % 60, 5});
    rig.run_for(50ms);
    if (i == 50) pc::standin::set_desktop(0, 0, solid(64, 32, 90, 80, 70));
  }
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Quillmere: graphics capture reports nothing while the screen changes. Copying the screen instead."),
            std::string::npos)
      << log;
  EXPECT_TRUE(rig.loop->gdi_mark());
  EXPECT_GT(rig.fresh_count(), before);
  auto& last = rig.pictures.back();
  ASSERT_TRUE(std::holds_alternative<BgraPixels>(last.pixels));
  EXPECT_EQ(std::get<BgraPixels>(last.pixels).bytes[0], 90);
  {
    std::lock_guard lk(rig.args.picture->mu);
    EXPECT_EQ(rig.args.picture->gdi, 1);
  }
  // A new duplication frame ends it.
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 90, 80, 70)});
  rig.run_for(20ms);
  EXPECT_FALSE(rig.loop->gdi_mark());
}

// On a still screen the loop still hands over a picture a second; each one
// carries the instant it was made (the screen was still until then), so the
// stream's clock keeps time and nothing downstream takes it for a stale
// picture. The first change after 1, 6 and 20 still seconds goes out at once
// with the instant it was read.
TEST_F(Duplicated, StillScreenPicturesCarryTheInstantTheyWereMade) {
  pc::standin::set_displays({{mon(0, 0, 64, 32)}, true, {{true, false, {out(0, 0, 64, 32)}}}});
  Rig rig;
  rig.begin();
  rig.loop->pass();
  ASSERT_TRUE(rig.loop->has_device());
  pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, 5, 5, 5)});
  rig.keep_pixels = false;
  auto run = [&](Nanos d) { rig.run_for(d); };
  run(1500ms);
  std::uint8_t shade = 5;
  for (Nanos still : {Nanos(1s), Nanos(6s), Nanos(20s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(still).count());
    const std::size_t from = rig.pictures.size();
    run(still);
    const std::size_t repeats = rig.pictures.size() - from;
    EXPECT_GE(repeats, static_cast<std::size_t>(still / 1s) - 1);
    for (std::size_t i = from; i < rig.pictures.size(); ++i) {
      EXPECT_FALSE(rig.pictures[i].fresh);
      EXPECT_LT(rig.ages[i], 20ms) << "still picture " << i - from;
    }
    shade = static_cast<std::uint8_t>(shade + 40);
    pc::standin::push_outcome({pc::Acquire::frame, {0, 1}, pc::kFormatBgra, solid(64, 32, shade, shade, shade)});
    const Mono changed = rig.clock.now();
    run(100ms);
    std::optional<std::size_t> first;
    for (std::size_t i = from + repeats; i < rig.pictures.size() && !first; ++i)
      if (rig.pictures[i].fresh) first = i;
    ASSERT_TRUE(first);
    EXPECT_LT(rig.pictures[*first].captured_at - changed, 5ms);
    EXPECT_LT(rig.ages[*first], 40ms);
  }
}

#ifdef QM_TEST_HOOKS
// Benchmarks hold the picture's rate to compare senders at one size: every
// level then asks the encoder for that rate.
TEST_F(GdiOnly, TestBuildsHoldTheRateWhenTold) {
  pc::standin::set_displays({{mon(0, 0, 64, 48)}, false, {}});
  pc::standin::set_desktop(0, 0, solid(64, 48, 10, 20, 30));
  for (auto [value, want] : {std::pair{"2500", 2'500'000u}, std::pair{"99", 4'500'000u}, std::pair{"x", 4'500'000u}}) {
    SCOPED_TRACE(value);
    setenv("QUILLMERE_TEST_VIDEO_KBITS", value, 1);
    Rig rig;
    rig.begin();
    rig.run_for(100ms);
    unsetenv("QUILLMERE_TEST_VIDEO_KBITS");
    ASSERT_FALSE(rig.pictures.empty());
    EXPECT_EQ(rig.pictures.front().peak_rate, want);
  }
}

// ... and hold the picture level: encodes too slow for the level step it down
// only without the switch.
TEST_F(GdiOnly, TestBuildsHoldTheLevelWhenTold) {
  pc::standin::set_displays({{mon(0, 0, 64, 48)}, false, {}});
  pc::standin::set_desktop(0, 0, solid(64, 48, 10, 20, 30));
  for (auto [value, held] : {std::pair{"1", true}, std::pair{"0", false}, std::pair{"yes", false},
                             std::pair{(const char*)nullptr, false}}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) setenv("QUILLMERE_TEST_VIDEO_LEVEL_HELD", value, 1);
    Rig rig;
    rig.encode_time = 120ms;
    rig.begin();
    rig.run_for(6s);
    unsetenv("QUILLMERE_TEST_VIDEO_LEVEL_HELD");
    ASSERT_FALSE(rig.pictures.empty());
    const std::uint8_t first = rig.pictures.front().level, last = rig.pictures.back().level;
    if (held) {
      EXPECT_EQ(last, first);
    } else {
      EXPECT_LT(last, first);
    }
  }
}
#endif
