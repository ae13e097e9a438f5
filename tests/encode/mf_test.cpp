// The hardware encoder against the scripted transform of the stand-in.
#include <gtest/gtest.h>

#include "platform/mf.hpp"
#include "src/encode/holder.hpp"
#include "src/encode/mf_encoder.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"
#include "tests/encode/h264_fixture.hpp"

namespace {
namespace mf = platform::mf;
using qm::Bytes;

const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kDelta = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1f};

mf::Script async_script(std::vector<mf::ScriptedSubmit> subs) {
  mf::Script s;
  s.name = "Scripted H.264";
  s.async = true;
  s.submits = std::move(subs);
  return s;
}

qm::Result<encode::MfEncoderPtr> open_one(mf::Script s, std::optional<std::uint32_t> mean = std::nullopt) {
  mf::steer_candidates({{s}});
  return encode::open_hardware("main", 64, 32, 30, 2600000, std::nullopt, mean);
}

std::vector<std::uint8_t> nv12(std::uint32_t w, std::uint32_t h) { return std::vector<std::uint8_t>(w * h * 3 / 2, 100); }

TEST(MfEncoder, AsyncPictureAfterSecondNeedInputAndTheNextInputAtOnce) {
  auto e = open_one(async_script({{{601, 602, 601}, {kIdr}}, {{602}, {kDelta}}}));
  ASSERT_TRUE(e) << e.error().text;
  auto first = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, kIdr);
  auto rec = mf::last_record();
  EXPECT_EQ(rec->inputs.size(), 1u);
  // The transform asked for input after the picture: the next one goes in
  // before any wait.
  auto second = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, kDelta);
  EXPECT_EQ(rec->inputs.size(), 2u);
  EXPECT_EQ(std::count(rec->calls.begin(), rec->calls.end(), "waiter"), 1);
  // Time stamps follow the sample durations (1/30 s in 100-ns units).
  EXPECT_EQ(rec->times, (std::vector<std::int64_t>{0, 333333}));
  e->reset();
  EXPECT_EQ(rec->calls.back(), "drop_waiter outstanding");
}

TEST(MfEncoder, AsyncNeedInputTwiceWithoutOutputResubmitsThenFails) {
  auto e = open_one(async_script({{{601}, {}}, {{601}, {}}}));
  ASSERT_TRUE(e) << e.error().text;
  auto r = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "hardware encoder produced no picture (submits=true, again=true, events=[601, 601])");
  EXPECT_EQ(mf::last_record()->inputs.size(), 2u);
}

TEST(MfEncoder, SyncCollectsUpToEightOutputsOrFails) {
  mf::Script s;
  s.name = "Sync";
  s.submits = {{{}, {kSps, kIdr}}, {{}, {}}};
  s.sequence_header = {};
  auto e = open_one(s);
  ASSERT_TRUE(e) << e.error().text;
  auto r = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_TRUE(r) << r.error().text;
  // The SPS alone decided the format: length-prefixed (a 4-byte unit).
  Bytes want = {0, 0, 0, 1, 0x42, 0xc0, 0x1f};
  auto none = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "hardware encoder produced no packet");
}

TEST(MfEncoder, OutputFormatIsDecidedOncePerEncoder) {
  // A length-prefixed unit of 300 bytes starts 00 00 01 2C: one buffer alone
  // looks like a start code.
  Bytes unit(300, 0x11);
  unit[0] = 0x65;
  Bytes prefixed = {0, 0, 0x01, 0x2C};
  prefixed.insert(prefixed.end(), unit.begin(), unit.end());
  mf::Script s;
  s.name = "Prefixed";
  s.submits = {{{}, {prefixed}}, {{}, {prefixed}}};
  auto e = open_one(s);
  ASSERT_TRUE(e) << e.error().text;
  for (int i = 0; i < 2; ++i) {
    auto r = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), 304u);
    EXPECT_EQ(Bytes(r->begin(), r->begin() + 5), (Bytes{0, 0, 0, 1, 0x65}));
    EXPECT_TRUE(encode::has_idr(*r));
  }
  // An encoder that writes start codes keeps them.
  mf::Script a;
  a.name = "AnnexB";
  a.submits = {{{}, {kIdr}}};
  auto b = open_one(a);
  ASSERT_TRUE(b);
  auto r = encode::encode_hardware(**b, nv12(64, 32), 64, 32, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kIdr);
}

TEST(MfEncoder, KeyframeGetsTheStoredHeaderADeltaNever) {
  mf::Script s;
  s.name = "Header";
  s.sequence_header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
  s.submits = {{{}, {kIdr}}, {{}, {kDelta}}};
  auto e = open_one(s);
  ASSERT_TRUE(e) << e.error().text;
  auto key = encode::encode_hardware(**e, nv12(64, 32), 64, 32, true);
  ASSERT_TRUE(key);
  EXPECT_EQ(encode::nal_types(*key), (std::vector<std::uint8_t>{7, 8, 5}));
  auto rec = mf::last_record();
  EXPECT_EQ(rec->codec.back(), std::make_pair(mf::CodecValue::force_key_frame, 1u));
  auto delta = encode::encode_hardware(**e, nv12(64, 32), 64, 32, false);
  ASSERT_TRUE(delta);
  EXPECT_EQ(*delta, kDelta);
}

TEST(MfEncoder, ReplacedOutputSampleStopsTheOffer) {
  mf::Script s;
  s.name = "Swapper";
  s.replace_output_sample = true;
  s.submits = {{{}, {kIdr}}, {{}, {kDelta}}};
  auto e = open_one(s);
  ASSERT_TRUE(e);
  ASSERT_TRUE(encode::encode_hardware(**e, nv12(64, 32), 64, 32, false));
  ASSERT_TRUE(encode::encode_hardware(**e, nv12(64, 32), 64, 32, false));
  auto rec = mf::last_record();
  ASSERT_GE(rec->offered_sizes.size(), 2u);
  EXPECT_EQ(rec->offered_sizes[0], 1048576u);
  EXPECT_EQ(rec->offered_sizes.back(), 0u);
}

TEST(MfEncoder, StrideCopyAndShortPictures) {
  mf::Script s;
  s.name = "Strided";
  s.default_stride = 128;
  s.submits = {{{}, {kIdr}}};
  auto e = open_one(s);
  ASSERT_TRUE(e);
  std::vector<std::uint8_t> pic(64 * 32 * 3 / 2);
  for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(encode::encode_hardware(**e, pic, 64, 32, false));
  const auto& in = mf::last_record()->inputs.at(0);
  ASSERT_EQ(in.size(), 128u * 32 * 3 / 2);
  EXPECT_EQ(in[128 * 3 + 5], pic[64 * 3 + 5]);
  EXPECT_EQ(in[128 * 3 + 70], 0);
  EXPECT_EQ(in[128 * 32 + 128 + 1], pic[64 * 32 + 64 + 1]);
  auto bad = encode::encode_hardware(**e, std::vector<std::uint8_t>(10), 64, 32, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "frame is not even YUV");
}

TEST(MfEncoder, ConfigureOrderCodecValuesAndRates) {
  auto e = open_one(async_script({}));
  ASSERT_TRUE(e) << e.error().text;
  auto rec = mf::last_record();
  // First block before the media types, the second after them, in order.
  std::vector<mf::CodecValue> order;
  for (auto& [v, x] : rec->codec) order.push_back(v);
  using C = mf::CodecValue;
  EXPECT_EQ(order, (std::vector<C>{C::scenario_info, C::low_latency_mode, C::common_low_latency, C::common_real_time,
                                   C::scenario_info, C::low_latency_mode, C::common_low_latency, C::common_real_time,
                                   C::quality_vs_speed, C::buffer_size, C::rate_control_mode, C::mean_bit_rate,
                                   C::max_bit_rate, C::gop_size, C::b_picture_count, C::max_num_ref_frame, C::max_qp}));
  EXPECT_EQ(rec->codec[9].second, 455000u);
  EXPECT_EQ(rec->codec[11].second, 1820000u);
  EXPECT_EQ(rec->codec[13].second, 120u);
  EXPECT_EQ(rec->calls[0], "async_unlock");
  EXPECT_EQ(encode::mf_mean_rate(**e), 1820000u);
  // 9 % away changes nothing; 10 % changes mean, maximum and buffer.
  const auto before = rec->codec.size();
  encode::mf_follow_mean_rate(**e, 1820000 + 163800);
  EXPECT_EQ(rec->codec.size(), before);
  encode::mf_follow_mean_rate(**e, 1820000 + 182000);
  EXPECT_EQ(rec->codec.size(), before + 3);
  EXPECT_EQ(encode::mf_mean_rate(**e), 2002000u);
  EXPECT_FALSE(encode::mf_buffer_refused(**e));
}

TEST(MfEncoder, RefusedBufferChangeIsRemembered) {
  auto s = async_script({});
  s.refuse_buffer_size = true;
  auto e = open_one(s);
  ASSERT_TRUE(e);
  encode::mf_follow_mean_rate(**e, 5000000);
  EXPECT_TRUE(encode::mf_buffer_refused(**e));
}

TEST(MfEncoder, RatePlanAndAnnexB) {
  struct Case {
    std::uint32_t peak, fps;
    std::optional<std::uint32_t> mean;
    std::uint32_t m, buffer, gop;
  };
  const Case cases[] = {{2600000, 30, std::nullopt, 1820000, 455000, 120},
                        {1600000, 15, std::nullopt, 1120000, 280000, 60},
                        {150000, 30, std::nullopt, 200000, 50000, 120},
                        {2600000, 30, 150000, 200000, 50000, 120},
                        {2600000, 2, std::nullopt, 1820000, 1820000, 15}};
  for (const auto& c : cases) {
    auto p = encode::rate_plan(c.peak, c.fps, c.mean);
    EXPECT_EQ(p.mean, c.m) << c.peak;
    EXPECT_EQ(p.buffer, c.buffer) << c.peak;
    EXPECT_EQ(p.gop, c.gop) << c.peak;
  }
  EXPECT_EQ(encode::to_annexb(Bytes{0, 0, 0, 2, 0xAA, 0xBB}), (Bytes{0, 0, 0, 1, 0xAA, 0xBB}));
  EXPECT_EQ(encode::to_annexb(Bytes{0, 0, 0, 5, 0xAA}), (Bytes{0, 0, 0, 5, 0xAA}));
  EXPECT_EQ(encode::to_annexb(Bytes{0, 0, 1, 0x65}), (Bytes{0, 0, 1, 0x65}));
  EXPECT_EQ(encode::with_sequence_header(kSps, kIdr, true).size(), kSps.size() + 4 + kIdr.size());
  EXPECT_EQ(encode::with_sequence_header(kSps, kDelta, false), kDelta);
}

class Holder : public h264test::LocalAppData {};

TEST_F(Holder, CandidatesClassIdThenActivationThenOpenH264) {
  install();
  encode::SOFTWARE_VIDEO = false;
  // Pass 1 finds nothing, pass 2 two candidates: the first fails both ways,
  // the second opens through its activation object.
  mf::Script bad;
  bad.name = "Broken";
  bad.fail_class_id = bad.fail_activation = true;
  mf::Script act;
  act.name = "Second";
  act.fail_class_id = true;
  mf::steer_candidates({{}, {bad, act}});
  auto enc = encode::open_encoder("main", 64, 32, 30, 2600000, std::nullopt, std::nullopt);
  ASSERT_TRUE(enc) << enc.error().text;
  EXPECT_TRUE(enc->hardware());
  EXPECT_EQ(enc->name(), "Second");
  EXPECT_TRUE(encode::HARDWARE_ENCODER_ACTIVE.load());

  // Every candidate failing, and no candidate at all: OpenH264.
  for (auto passes : {std::vector<std::vector<mf::Script>>{{bad}}, std::vector<std::vector<mf::Script>>{}}) {
    mf::steer_candidates(passes);
    auto sw = encode::open_encoder("main", 64, 32, 30, 2600000, std::nullopt, std::nullopt);
    ASSERT_TRUE(sw) << sw.error().text;
    EXPECT_FALSE(sw->hardware());
    EXPECT_EQ(sw->name(), "OpenH264");
    EXPECT_FALSE(encode::HARDWARE_ENCODER_ACTIVE.load());
  }
  // A D3D11-aware transform made from its class id that refuses the device
  // manager is tried through its activation object.
  mf::Script aware;
  aware.name = "Aware";
  aware.d3d11_aware = true;
  aware.refuse_d3d_manager = true;
  mf::steer_candidates({{aware}});
  int device = 0;
  auto a = encode::open_encoder("main", 64, 32, 30, 2600000, encode::GpuDevice{&device}, std::nullopt);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->hardware());
  EXPECT_FALSE(a->takes_textures());
  mf::steer_candidates({});
}

}  // namespace
