#include <gtest/gtest.h>

#include <thread>

#include "src/encode/openh264.hpp"
#ifndef _WIN32
#include "platform/mf.hpp"
#endif
#include "src/encode/problems.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"
#include "tests/encode/h264_fixture.hpp"

namespace {

using h264test::LocalAppData;

// A picture with a known layout: left half red, right half blue, a white bar.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, int shift = 0) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(std::size_t{y} * w + x) * 4];
      const bool bar = y >= h / 4 && y < h / 4 + 8;
      const bool left = ((x + shift) % w) < w / 2;
      q[0] = bar ? 255 : left ? 0 : 255;
      q[1] = bar ? 255 : 0;
      q[2] = bar ? 255 : left ? 255 : 0;
      q[3] = 255;
    }
  return p;
}

TEST_F(LocalAppData, EncodesAndDecodesRealFramesWithKeyframesOnRequest) {
  install();
  auto enc = encode::open_software(30, 2600000, "test");
  ASSERT_TRUE(enc) << enc.error().text;
  EXPECT_EQ(enc->name(), "OpenH264");
  EXPECT_FALSE(enc->hardware());
  auto dec = encode::Decoder::create();
  ASSERT_TRUE(dec) << dec.error().text;

  const std::uint32_t w = 320, h = 240;
  auto first = video::encode_picture(*enc, picture(w, h), w, h, true, false);
  ASSERT_TRUE(first) << first.error().text;
  auto types = encode::nal_types(*first);
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
  EXPECT_TRUE(encode::has_idr(*first));
  auto pic = (*dec)->decode(*first);
  ASSERT_TRUE(pic);
  ASSERT_TRUE(pic->has_value());
  EXPECT_EQ((*pic)->width, w);
  EXPECT_EQ((*pic)->height, h);
  // Red on the left, blue on the right: Y and V as BT.601 gives them.
  const auto& d = **pic;
  auto luma_at = [&](std::uint32_t x, std::uint32_t y) { return d.y[std::size_t{y} * d.luma_stride + x]; };
  auto v_at = [&](std::uint32_t x, std::uint32_t y) { return d.v[std::size_t{y / 2} * d.chroma_stride + x / 2]; };
  EXPECT_NEAR(luma_at(40, 200), video::luma(0, 0, 255), 6);
  EXPECT_NEAR(v_at(40, 200), video::chroma_v(0, 0, 255) + 128, 6);
  EXPECT_NEAR(luma_at(280, 200), video::luma(255, 0, 0), 6);
  EXPECT_NEAR(luma_at(160, h / 4 + 4), 235, 6);

  auto delta = video::encode_picture(*enc, picture(w, h, 8), w, h, false, false);
  ASSERT_TRUE(delta) << delta.error().text;
  EXPECT_FALSE(encode::has_idr(*delta));
  EXPECT_TRUE(encode::has_slice(*delta));
  EXPECT_TRUE((*dec)->decode(*delta));

  auto key = video::encode_picture(*enc, picture(w, h, 16), w, h, true, false);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_TRUE(encode::has_idr(*key));

  // A new size re-applies the parameters and starts with an IDR.
  auto smaller = video::encode_picture(*enc, picture(160, 120), 160, 120, false, false);
  ASSERT_TRUE(smaller) << smaller.error().text;
  EXPECT_TRUE(encode::has_idr(*smaller));
}

// The colour fields of the first sequence parameter set's VUI in an
// Annex-B access unit: video_signal_type_present, full range, colour
// description present, primaries, transfer, matrix (all -1 when absent).
struct SignalType {
  int present = -1, full = -1, described = -1, primaries = -1, transfer = -1, matrix = -1;
};
SignalType signal_type(std::span<const std::uint8_t> au) {
  SignalType st;
  std::vector<std::uint8_t> rbsp;
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 7)) continue;
    for (std::size_t k = i + 4, zeros = 0; k < au.size(); ++k) {
      if (zeros >= 2 && au[k] == 3) {
        zeros = 0;
        continue;
      }
      if (zeros >= 2 && au[k] <= 1) break;  // the next start code
      zeros = au[k] == 0 ? zeros + 1 : 0;
      rbsp.push_back(au[k]);
    }
    break;
  }
  std::size_t bit = 0;
  auto u = [&](int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k, ++bit)
      v = (v << 1) | (bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1 : 0);
    return v;
  };
  auto ue = [&] {
    int z = 0;
    while (u(1) == 0 && z < 32) ++z;
    return (1u << z) - 1 + u(z);
  };
  if (rbsp.size() < 4) return st;
  std::uint32_t profile = u(8);
  u(16), ue();
  if (profile >= 100) return st;  // the encoder writes baseline streams
  ue();
  std::uint32_t poc = ue();
  if (poc == 0) ue();
  else if (poc == 1) return st;
  ue(), u(1), ue(), ue();
  if (!u(1)) u(1);
  u(1);
  if (u(1)) ue(), ue(), ue(), ue();
  if (!u(1)) return st;
  if (u(1) && u(8) == 255) u(32);
  if (u(1)) u(1);
  st.present = static_cast<int>(u(1));
  if (!st.present) return st;
  u(3);
  st.full = static_cast<int>(u(1));
  st.described = static_cast<int>(u(1));
  if (st.described) {
    st.primaries = static_cast<int>(u(8));
    st.transfer = static_cast<int>(u(8));
    st.matrix = static_cast<int>(u(8));
  }
  return st;
}

// The stream says how its pictures were converted (BT.601 matrix, limited
// range, BT.709 primaries): a decoder that is not told takes BT.709 and
// shifts every saturated colour. Every new sequence header says it.
TEST_F(LocalAppData, TheStreamSaysItsColourMatrixAndRange) {
  install();
  auto enc = encode::open_software(30, 2600000, "test");
  ASSERT_TRUE(enc) << enc.error().text;
  for (std::uint32_t w : {320u, 160u}) {
    SCOPED_TRACE(w);
    auto key = video::encode_picture(*enc, picture(w, w * 3 / 4), w, w * 3 / 4, true, false);
    ASSERT_TRUE(key) << key.error().text;
    auto st = signal_type(*key);
    EXPECT_EQ(st.present, 1);
    EXPECT_EQ(st.full, 0);
    EXPECT_EQ(st.described, 1);
    EXPECT_EQ(st.primaries, 1);
    EXPECT_EQ(st.transfer, 1);
    EXPECT_EQ(st.matrix, 6);
  }
}

// Noise in the lower half, so every picture costs more than rate / fps.
std::vector<std::uint8_t> noisy(std::uint32_t w, std::uint32_t h, std::uint32_t& seed) {
  auto p = picture(w, h);
  for (std::size_t i = p.size() / 2; i < p.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return p;
}

// The rate is a rate per second: pictures that come at a third of the fps
// (a slow screen copy) may spend three times the bits each, so more of them
// are sent and the stream uses its rate, not a third of it.
TEST_F(LocalAppData, PicturesSlowerThanTheFpsGetMoreOfTheRate) {
  install();
  const std::uint32_t w = 320, h = 240, fps = 30, rate = 400000;
  struct Run {
    std::size_t sent = 0;
    double rate = 0;
    std::size_t size = 0;  // bytes a picture sent
  };
  auto run = [&](std::chrono::milliseconds apart, bool tell) {
    auto enc = encode::open_software(fps, rate, "test");
    EXPECT_TRUE(enc) << enc.error().text;
    std::uint32_t seed = 7;
    std::size_t sent = 0, bytes = 0;
    const int n = 90;
    for (int i = 0; i < n; ++i) {
      if (tell) enc->set_next_duration(apart);
      auto out = video::encode_picture(*enc, noisy(w, h, seed), w, h, i == 0, false);
      EXPECT_TRUE(out);
      if (out && !out->empty()) ++sent, bytes += out->size();
    }
    const double seconds = n * std::chrono::duration<double>(apart).count();
    return Run{sent, bytes * 8 / seconds, sent ? bytes / sent : 0};
  };
  Run fast = run(std::chrono::milliseconds(33), true);
  Run slow = run(std::chrono::milliseconds(100), true);
  Run slow_untold = run(std::chrono::milliseconds(100), false);
  Run untold = run(std::chrono::milliseconds(33), false);
  EXPECT_GT(fast.rate, rate * 0.6);
  EXPECT_LT(fast.rate, rate * 1.5);
  // Slow pictures are all sent, and told their times they spend more of the
  // rate than the rate / fps a picture they would get otherwise.
  EXPECT_GE(slow.sent, 80u);
  EXPECT_LT(slow.rate, rate * 1.5);
  EXPECT_GT(slow.rate, slow_untold.rate * 1.3) << slow.rate << " against " << slow_untold.rate;
  EXPECT_GT(slow.size, fast.size);
  // Without times each picture counts 1 / fps.
  EXPECT_EQ(untold.sent, fast.sent);
}

// A screen busier than its rate allows at the encoder's default quality range
// (noise, every picture new) is held to its rate by coarser pictures, not by
// dropping them: the stream keeps its frame rate.
TEST_F(LocalAppData, ABusyScreenKeepsItsPicturesWithinItsRate) {
  install();
  const std::uint32_t w = 320, h = 240, fps = 30, rate = 400000;
  auto enc = encode::open_software(fps, rate, "test");
  ASSERT_TRUE(enc) << enc.error().text;
  std::uint32_t seed = 11;
  const int n = 150, settled = 30;
  std::size_t sent = 0, bytes = 0;
  for (int i = 0; i < n; ++i) {
    enc->set_next_duration(std::chrono::milliseconds(33));
    auto out = video::encode_picture(*enc, noisy(w, h, seed), w, h, i == 0, false);
    ASSERT_TRUE(out) << out.error().text;
    if (!out->empty() && i >= settled) ++sent, bytes += out->size();
  }
  const double seconds = (n - settled) * 0.033;
  EXPECT_GE(sent, static_cast<std::size_t>((n - settled) * 9 / 10));
  EXPECT_LT(bytes * 8 / seconds, rate * 1.15);
}

TEST_F(LocalAppData, Nv12SizesAndLimits) {
  install();
  auto enc = encode::open_software(0, 1000, "test");
  ASSERT_TRUE(enc) << enc.error().text;
  std::vector<std::uint8_t> nv12;
  video::bgra_to_nv12(picture(64, 64), 64, 64, nv12);
  auto ok = encode::encode_nv12_software(*enc, nv12, 64, 64, false);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(encode::has_idr(*ok));

  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    std::string_view error;
  };
  const Case refused[] = {
      {63, 64, 63 * 64 * 3 / 2, encode::kNotEvenYuv},
      {64, 1, 64 * 3, encode::kNotEvenYuv},
      {64, 64, 64 * 64 * 3 / 2 - 1, encode::kNotEvenYuv},
      {3842, 2160, 3842ull * 2160 * 3 / 2, encode::kTooLarge},
      {2162, 2162, 2162ull * 2162 * 3 / 2, encode::kTooLarge},
  };
  for (const auto& c : refused) {
    std::vector<std::uint8_t> b(c.bytes, 128);
    auto r = encode::encode_nv12_software(*enc, b, c.w, c.h, false);
    ASSERT_FALSE(r) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().text, c.error) << c.w << "x" << c.h;
  }
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{3840, 2160}, {2160, 3840}}) {
    std::vector<std::uint8_t> big(std::size_t{w} * h * 3 / 2, 128);
    auto r = encode::encode_nv12_software(*enc, big, w, h, false);
    EXPECT_TRUE(r) << w << "x" << h << ": " << r.error().text;
  }
}

TEST_F(LocalAppData, LowPeakAndZeroFpsAreRaised) {
  install();
  auto sw = encode::create_openh264_encoder(0, 1000);
  ASSERT_TRUE(sw) << sw.error().text;
  EXPECT_EQ((*sw)->fps(), 1u);
  EXPECT_EQ((*sw)->peak_rate(), 200000u);
}

TEST_F(LocalAppData, FilesThatFailVerificationAreRefusedAndDeleted) {
  struct Case {
    std::string bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"", encode::kNotDownloaded},
      {"MZ" + std::string(61, 'x'), encode::kNotCisco},
      {"ZM" + std::string(100, 'x'), encode::kNotCisco},
      {"MZ" + std::string(100, 'x'), encode::kWrongDigest},
  };
  for (const auto& c : cases) {
    encode::OPENH264_DOWNLOAD_FAILED = false;
    if (!c.bytes.empty()) write(c.bytes);
    auto r = encode::load_openh264();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_FALSE(std::filesystem::exists(lib()));
    EXPECT_EQ(encode::OPENH264_DOWNLOAD_FAILED.load(), !c.bytes.empty());
  }
}

#ifndef _WIN32
TEST_F(LocalAppData, ALinkThatFailsIsNotDeleted) {
  const auto target = root / "elsewhere.dll";
  {
    std::ofstream f(target, std::ios::binary);
    f << "MZ" << std::string(100, 'y');
  }
  std::filesystem::create_symlink(target, lib());
  auto r = encode::load_openh264();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, encode::kWrongDigest);
  EXPECT_TRUE(std::filesystem::is_symlink(lib()));
}
#endif

#ifndef _WIN32
TEST_F(LocalAppData, ElevatedCopyNeedsAFolderOnlyAdministratorsCanChange) {
  install();
  encode::steer_elevated(true);
  encode::set_last_problem("");
  // The folder above the library's folder is open to everyone: refused.
  std::filesystem::permissions(root, std::filesystem::perms::all);
  auto r = encode::load_openh264();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, encode::kElevatedRefusal);
  EXPECT_EQ(encode::last_problem(), encode::kElevatedRefusal);
  // Only the system account may change it (the stand-in reads owner root,
  // mode 0755 that way): loaded.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  auto ok = encode::load_openh264();
  encode::steer_elevated(std::nullopt);
  EXPECT_TRUE(ok) << ok.error().text;
}
#else
TEST_F(LocalAppData, ElevatedCopyRefusesTheUserTempFolder) {
  // The real elevation flag and the real security descriptor of the test's
  // folder under the user's temporary folder.
  install();
  encode::steer_elevated(std::nullopt);
  if (!encode::elevated()) GTEST_SKIP() << "not elevated";
  auto r = encode::load_openh264();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, encode::kElevatedRefusal);
}
#endif

TEST_F(LocalAppData, SecondLoadUsesTheCachedPathWithoutReadingTheFile) {
  install();
  auto first = encode::load_openh264();
  ASSERT_TRUE(first) << first.error().text;
#ifndef _WIN32
  // The file changes under the cache: not read or hashed again. (Windows
  // keeps a loaded library's file from being written.)
  first->reset();
  write("MZ" + std::string(100, 'z'));
#endif
  auto again = encode::load_openh264();
  EXPECT_TRUE(again) << again.error().text;
}

TEST_F(LocalAppData, BusyFileLockAndMissingFolder) {
  install();
  {
    std::lock_guard hold(encode::openh264_file_lock());
    qm::Result<encode::LibraryRef> r = qm::fail("not run");
    std::thread t([&] { r = encode::load_openh264(); });
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, encode::kNotReady);
  }
  for (std::string bad : {std::string(), std::string("relative\\folder")}) {
    h264test::set_env("LOCALAPPDATA", bad);
    auto r = encode::load_openh264();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, encode::kNeedLocalAppData);
  }
}

}  // namespace

namespace {
TEST_F(LocalAppData, NoHardwareEncoderFallsBackToOpenH264) {
  // Under wine the real enumeration runs and finds no video encoder.
#ifndef _WIN32
  platform::mf::steer_candidates({});
#endif
  install();
  encode::SOFTWARE_VIDEO = false;
  auto enc = encode::open_encoder("main", 320, 240, 30, 2600000, std::nullopt, std::nullopt);
  ASSERT_TRUE(enc) << enc.error().text;
  EXPECT_FALSE(enc->hardware());
  EXPECT_EQ(enc->name(), "OpenH264");
  EXPECT_FALSE(encode::HARDWARE_ENCODER_ACTIVE.load());
  std::vector<std::uint8_t> nv12;
  video::bgra_to_nv12(picture(320, 240), 320, 240, nv12);
  auto out = encode::encode_nv12_picture(*enc, {nv12, true, nullptr}, 320, 240, true, false);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(encode::has_idr(*out));
  // A texture-only picture with a software encoder: nothing encoded.
  auto none = encode::encode_nv12_picture(*enc, {nv12, false, nullptr}, 320, 240, false, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(enc->take_skipped());
}
}  // namespace
