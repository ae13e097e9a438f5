// The hardware-output check on tables of decoded pictures and a hand clock.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "src/encode/check.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"
#ifndef _WIN32
#include "platform/mf.hpp"
#include "tests/encode/h264_fixture.hpp"
#endif

namespace {
using encode::DecodedPicture;
using namespace std::chrono_literals;

const qm::Bytes kIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
const qm::Bytes kDelta = {0, 0, 0, 1, 0x41, 0x9a, 0x02};

// A 64x64 decoded picture whose 8x8 samples (at 8j+4, 8v+4) are set one by
// one; everything else stays at the fill.
struct Pic {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(64 * 64, 50), u = std::vector<std::uint8_t>(32 * 32, 128),
                            v = std::vector<std::uint8_t>(32 * 32, 128);
  void set(int i, std::uint8_t Y, std::uint8_t U, std::uint8_t V) {
    const int x = 8 * (i % 8) + 4, yy = 8 * (i / 8) + 4;
    y[yy * 64 + x] = Y;
    u[(yy / 2) * 32 + x / 2] = U;
    v[(yy / 2) * 32 + x / 2] = V;
  }
  DecodedPicture view() const { return DecodedPicture{64, 64, 64, 32, y, u, v}; }
};

Pic with_green(int first_n) {
  Pic p;
  for (int i = 0; i < first_n; ++i) p.set(i, 50, 90, 100);
  return p;
}

TEST(Sampling, GreenThresholds) {
  struct Case {
    int green;
    bool picture, top;
  };
  const Case cases[] = {{0, false, false}, {16, false, false}, {17, false, true}, {57, false, true}, {58, true, true}};
  for (const auto& c : cases) {
    auto s = encode::sample_decoded(with_green(c.green).view());
    EXPECT_EQ(s.green_picture, c.picture) << c.green;
    EXPECT_EQ(s.green_top, c.top) << c.green;
  }
  // A wide luma spread keeps even an all-green grid from being a green picture.
  Pic spread = with_green(64);
  spread.set(63, 80, 90, 100);
  EXPECT_FALSE(encode::sample_decoded(spread.view()).green_picture);
  // Pictures below 2 pixels are not sampled.
  std::vector<std::uint8_t> one(4, 0);
  auto tiny = encode::sample_source({encode::PixelKind::Bgra, one, 1, 1});
  EXPECT_FALSE(tiny.green_picture);
  EXPECT_EQ(tiny.y[0], 0);
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    encode::clear_failures();
    src_a.assign(64 * 64 * 4, 0);
    src_b.assign(64 * 64 * 4, 0);
    for (std::size_t i = 0; i < src_b.size(); i += 4) src_b[i] = src_b[i + 1] = src_b[i + 2] = 200;
  }
  encode::Judgement judge(const std::vector<std::uint8_t>& src, const qm::Bytes& out, bool keyframe, bool repeat,
                          const std::optional<Pic>& decoded) {
    return encode::judge_output(st, clock.now(), {encode::PixelKind::Bgra, src, 64, 64}, keyframe, repeat, out,
                                [&]() -> std::optional<DecodedPicture> {
                                  if (!decoded) return std::nullopt;
                                  return decoded->view();
                                });
  }
  qm::ManualClock clock;
  encode::CheckState st;
  std::vector<std::uint8_t> src_a, src_b;
};

TEST_F(Check, DecodesEveryFourthOutputAndFindsGreen) {
  const Pic green = with_green(64);
  for (int i = 1; i <= 8; ++i) {
    auto j = judge(i % 2 ? src_a : src_b, i % 2 ? kIdr : kDelta, false, false, green);
    EXPECT_EQ(j.green, i % 4 == 0) << i;
    clock.advance(10ms);
  }
  // A source that is itself green is never a failure.
  std::vector<std::uint8_t> green_src(64 * 64 * 4);
  for (std::size_t i = 0; i < green_src.size(); i += 4) green_src[i + 1] = 255;
  encode::CheckState fresh;
  st = fresh;
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(judge(green_src, kIdr, false, false, green).green);
}

TEST_F(Check, StillDecodedPictureAgainstAChangingSource) {
  const Pic fixed;
  bool still = false;
  int outputs = 0;
  // The source changes every output (a new grey each time); the decoded
  // picture never does.
  for (; outputs < 40 && !still; ++outputs) {
    std::vector<std::uint8_t> grey(64 * 64 * 4, static_cast<std::uint8_t>((outputs * 37) % 256));
    still = judge(grey, outputs % 2 ? kIdr : kDelta, false, false, fixed).still;
    clock.advance(250ms);
  }
  EXPECT_TRUE(still);
  // Detected on the first decoding check at least 3 whole seconds after the
  // first unchanged decode (the 8th output).
  EXPECT_GE(outputs * 250, 3000 + 8 * 250 - 250);
  // The same source as the stored signature is no failure.
  encode::CheckState s2;
  st = s2;
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(judge(src_a, i % 2 ? kIdr : kDelta, false, false, fixed).still);
    clock.advance(250ms);
  }
}

TEST_F(Check, StallAndRepeats) {
  // The same output while the desktop changes: stalled after 3 s.
  EXPECT_FALSE(judge(src_a, kDelta, false, false, std::nullopt).stalled);
  clock.advance(2900ms);
  EXPECT_FALSE(judge(src_a, kDelta, false, false, std::nullopt).stalled);
  clock.advance(200ms);
  auto j = judge(src_a, kDelta, false, false, std::nullopt);
  EXPECT_TRUE(j.stalled);
  EXPECT_TRUE(j.bad);
  // The same bytes for a repeated picture count as a new output.
  EXPECT_FALSE(judge(src_a, kDelta, false, true, std::nullopt).stalled);
  clock.advance(5s);
  EXPECT_FALSE(judge(src_a, kDelta, false, true, std::nullopt).stalled);
  // Outputs without a slice for 3 s while still: stalled.
  const qm::Bytes sps_only = {0, 0, 0, 1, 0x67, 0x42};
  judge(src_a, sps_only, false, true, std::nullopt);
  clock.advance(3s);
  EXPECT_TRUE(judge(src_a, sps_only, false, true, std::nullopt).stalled);
}

TEST(Usability, Table) {
  struct Case {
    qm::Bytes out;
    bool keyframe, stalled, usable;
  };
  const Case cases[] = {
      {kIdr, true, false, true},
      {kIdr, true, true, false},
      {{0, 0, 0, 1, 0x65, 0x88}, true, false, false},  // keyframe without SPS
      {{0, 0, 0, 1, 0x67, 0x42}, true, false, false},  // keyframe without IDR
      {kDelta, false, false, true},
      {{0, 0, 1, 0x41}, false, false, false},          // shorter than 5 bytes
      {{1, 0, 0, 1, 0x41, 0}, false, false, false},    // no start code
      {{0, 0, 1, 0x41, 0x9a}, false, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::output_is_usable(c.out, c.keyframe, c.stalled), c.usable);
}

TEST(FailureWindow, TenSeconds) {
  qm::ManualClock c;
  encode::clear_failures();
  EXPECT_EQ(encode::note_failure(c.now()), 1u);
  c.advance(9s);
  EXPECT_EQ(encode::note_failure(c.now()), 2u);
  c.advance(1s);
  EXPECT_EQ(encode::note_failure(c.now()), 2u);  // the first is 10 s old now
  encode::clear_failures();
  EXPECT_EQ(encode::note_failure(c.now()), 1u);
  encode::clear_failures();
}

#ifndef _WIN32
class Switch : public h264test::LocalAppData {
 protected:
  void SetUp() override {
    LocalAppData::SetUp();
    encode::clear_failures();
    encode::SOFTWARE_VIDEO = false;
    encode::OPENH264_MISSING = false;
    encode::set_last_problem("");
    encode::steer_check_clock(&clock);
  }
  void TearDown() override {
    encode::steer_check_clock(nullptr);
    platform::mf::steer_candidates({});
    encode::SOFTWARE_VIDEO = false;
    encode::OPENH264_MISSING = false;
    LocalAppData::TearDown();
  }
  // A hardware encoder whose outputs are never H.264.
  encode::VideoEncoder hardware() {
    platform::mf::Script s;
    s.name = "Garbage";
    for (int i = 0; i < 8; ++i) s.submits.push_back({{}, {{9, 9, 9, 9, 9, 9}}});
    platform::mf::steer_candidates({{s}});
    auto e = encode::open_encoder("main", 64, 64, 30, 2600000, std::nullopt, std::nullopt);
    EXPECT_TRUE(e && e->hardware());
    return std::move(*e);
  }
  qm::ManualClock clock;
};

TEST_F(Switch, ThirdBadOutputSwitchesToOpenH264AndReencodes) {
  install();
  auto enc = hardware();
  std::vector<std::uint8_t> pic(64 * 64 * 4, 90);
  const auto gen = encode::ENCODER_GENERATION.load();
  for (int i = 0; i < 2; ++i) {
    auto r = video::encode_picture(enc, pic, 64, 64, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, encode::kReasonUnusable);
  }
  auto third = video::encode_picture(enc, pic, 64, 64, false, false);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(encode::has_idr(*third));
  EXPECT_EQ(enc.name(), "OpenH264");
  EXPECT_FALSE(enc.hardware());
  EXPECT_TRUE(encode::SOFTWARE_VIDEO.load());
  EXPECT_EQ(encode::ENCODER_GENERATION.load(), gen + 1);
  EXPECT_EQ(encode::last_problem(), encode::kReasonUnusable);
}

TEST_F(Switch, WithoutOpenH264TheFailuresAreDroppedOrDeliveredWithSoftwareVideoOn) {
  auto enc = hardware();
  std::vector<std::uint8_t> pic(64 * 64 * 4, 90);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(video::encode_picture(enc, pic, 64, 64, false, false));
  EXPECT_TRUE(encode::OPENH264_MISSING.load());
  EXPECT_EQ(encode::last_problem(), encode::kNotDownloaded);
  EXPECT_TRUE(enc.hardware());
  // With software video on and OpenH264 missing, bad hardware outputs are
  // still delivered.
  encode::SOFTWARE_VIDEO = true;
  auto r = video::encode_picture(enc, pic, 64, 64, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (qm::Bytes{9, 9, 9, 9, 9, 9}));
  // Failures 10 s apart never switch.
  encode::OPENH264_MISSING = false;
  encode::SOFTWARE_VIDEO = false;
  encode::clear_failures();
  install();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(video::encode_picture(enc, pic, 64, 64, false, false));
    clock.advance(10s);
  }
  EXPECT_TRUE(enc.hardware());
}
#endif

}  // namespace
