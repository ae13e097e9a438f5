#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "src/capture/window_stream.hpp"

using namespace programs;
using capture::Mono;
using namespace std::chrono_literals;
namespace pc = platform::capture;

namespace {

pc::standin::FakeWindow win(WindowId id, std::u16string title, pc::Box r = {100, 100, 500, 400}) {
  pc::standin::FakeWindow w;
  w.id = id;
  w.facts.visible = true;
  w.facts.rect = r;
  w.facts.title = std::move(title);
  w.facts.pid = 77;
  std::uint32_t ww = static_cast<std::uint32_t>(r.right - r.left), hh = static_cast<std::uint32_t>(r.bottom - r.top);
  w.print = pc::Pixels{ww, hh, std::vector<std::uint8_t>(static_cast<std::size_t>(ww) * hh * 4, 0)};
  for (std::size_t i = 0; i < w.print.bgra.size(); i += 4) w.print.bgra[i] = static_cast<std::uint8_t>(i / 4 % 200);
  return w;
}

struct FakeEncoder final : capture::StreamEncoder {
  std::string n = "Fake";
  std::function<void(bool)> on_encode;
  const std::string& name() const override { return n; }
  bool hardware() const override { return false; }
  bool takes_textures() const override { return false; }
  std::uint32_t mean_rate() const override { return 0; }
  void follow_mean_rate(std::uint32_t) override {}
  bool buffer_refused() const override { return false; }
  void set_next_duration(capture::Nanos) override {}
  bool take_skipped() override { return false; }
  qm::Result<qm::Bytes> encode_bgra(const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t, bool key,
                                    bool) override {
    on_encode(key);
    return key ? qm::Bytes{0, 0, 1, 0x65} : qm::Bytes{0, 0, 1, 0x41};
  }
  qm::Result<qm::Bytes> encode_nv12(const capture::Nv12Pixels&, std::uint32_t, std::uint32_t, bool, bool) override {
    return qm::fail("no");
  }
};

struct WindowStream : ::testing::Test {
  void SetUp() override { pc::standin::reset(); }
  void TearDown() override { pc::standin::reset(); }
};

}  // namespace

TEST(BlankTest, SamplesOfOneColour) {
  std::vector<std::uint8_t> px(20 * 10 * 4, 5);
  EXPECT_TRUE(prints_blank(px, 20, 10));
  px[3] = 9;  // the fourth byte does not count
  EXPECT_TRUE(prints_blank(px, 20, 10));
  px[(9 * 20 + 19) * 4] = 6;  // the last sample differs
  EXPECT_FALSE(prints_blank(px, 20, 10));
  EXPECT_FALSE(prints_blank(px, 21, 10));  // the wrong size is never blank
}

TEST_F(WindowStream, KeyframesPacingAndTheBlankPrintFallback) {
  auto w = win(21, u"Editor");
  w.print.bgra.assign(w.print.bgra.size(), 0);  // prints black
  pc::standin::set_windows({w});
  pc::standin::set_foreground(21);
  pc::standin::set_desktop(0, 0, pc::Pixels{600, 500, std::vector<std::uint8_t>(600 * 500 * 4, 90)});
  capture::ManualLoopClock clock(Mono{} + 100s);
  WindowStreamArgs a;
  a.window = 21;
  a.stop = std::make_shared<capture::StopFlag>(false);
  a.view = std::make_shared<capture::ViewSettings>();
  a.rect = std::make_shared<capture::StreamRect>();
  a.keyframe = std::make_shared<capture::KeyframeFlag>(true);
  a.slot = std::make_shared<capture::FrameSlot>();
  a.notice = std::make_shared<capture::FrameNotice>();
  a.clock = &clock;
  a.listed = [](WindowId w) { return w == 21; };
  std::vector<std::pair<Mono, bool>> frames;
  a.opener = [&](const capture::EncoderRequest& r) -> qm::Result<std::unique_ptr<capture::StreamEncoder>> {
    EXPECT_EQ(r.label, "window");
    EXPECT_EQ(r.height, 300u);  // under the 720-line limit, not scaled
    EXPECT_EQ(r.peak_rate, 4'500'000u);
    auto e = std::make_unique<FakeEncoder>();
    e->on_encode = [&](bool key) {
      frames.emplace_back(clock.now(), key);
      if (frames.size() >= 10) a.stop->store(true);
    };
    return std::unique_ptr<capture::StreamEncoder>(std::move(e));
  };
  auto before = WINDOW_NOTE.version.load();
  testing::internal::CaptureStderr();
  window_stream_thread(a);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_TRUE(frames[0].second);  // the first frame is a keyframe
  EXPECT_FALSE(frames[1].second);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].first - frames[i - 1].first, 33ms);
  // Third blank print in front: the note and copies from the screen.
  EXPECT_EQ(WINDOW_NOTE.version.load(), before + 1);
  EXPECT_EQ(WINDOW_NOTE.reason.load(), 1);
  EXPECT_EQ(WINDOW_NOTE.window.load(), 21u);
  EXPECT_NE(log.find("Quillmere window: a program prints blank; copying it from the screen while it is in front"),
            std::string::npos);
  {
    std::lock_guard lk(a.rect->mu);
    EXPECT_EQ(a.rect->width, 400);
  }
  auto f = a.slot->take();
  ASSERT_TRUE(f);
  EXPECT_LE(f->duration, 40ms);
}
