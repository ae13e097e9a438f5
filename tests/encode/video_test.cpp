#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

namespace {

TEST(EncodeSize, Table) {
  struct Case {
    std::uint32_t w, h, cap, ew, eh;
  };
  const Case cases[] = {
      {1920, 1080, 1080, 1920, 1080}, {1920, 1080, 720, 1280, 720}, {1920, 1080, 480, 848, 480},
      {1920, 1080, 360, 656, 368},    {2560, 1440, 1080, 1936, 1088}, {3840, 2160, 2160, 3840, 2160},
      {7680, 4320, 4320, 4096, 2304}, {5120, 1440, 1440, 4096, 1152}, {1280, 1024, 720, 896, 720},
      {800, 600, 360, 496, 368},      {300, 200, 100, 142, 96},      {200, 150, 120, 170, 128},
      {1080, 1920, 720, 400, 720},    {101, 75, 1080, 100, 74},      {1, 1, 1080, 2, 2},
  };
  for (const auto& c : cases) {
    auto [w, h] = video::encode_size(c.w, c.h, c.cap);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " cap " << c.cap;
  }
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> p;
  for (std::uint32_t i = 0; i < w * h; ++i) p.insert(p.end(), {b, g, r, 255});
  return p;
}

TEST(Bt601, KnownColoursAndPlanes) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  };
  // white, black, and a colour whose per-pixel chroma is negative.
  const Case cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {0, 255, 0, 144, 54, 34}};
  for (const auto& c : cases) {
    auto px = solid(2, 2, c.b, c.g, c.r);
    std::vector<std::uint8_t> nv12, y, u, v;
    video::bgra_to_nv12(px, 2, 2, nv12);
    ASSERT_EQ(nv12.size(), 6u);
    EXPECT_EQ(nv12[0], c.y);
    EXPECT_EQ(nv12[3], c.y);
    EXPECT_EQ(nv12[4], c.u);
    EXPECT_EQ(nv12[5], c.v);
    video::bgra_to_i420(px, 2, 2, y, u, v);
    EXPECT_EQ(y[0], c.y);
    EXPECT_EQ(u[0], c.u);
    EXPECT_EQ(v[0], c.v);
  }
  // The chroma of a block is the floor of the mean of its four pixels.
  const std::vector<std::uint8_t> mixed = {255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
  std::vector<std::uint8_t> nv12;
  video::bgra_to_nv12(mixed, 2, 2, nv12);
  const int u0 = video::chroma_u(255, 255, 255) + video::chroma_u(0, 0, 255) + video::chroma_u(0, 255, 0) +
                 video::chroma_u(255, 0, 0);
  EXPECT_EQ(nv12[4], (u0 + 512) >> 2);
}

// Every pixel and block of pictures of any even width, of random colours and
// of the extremes, against the per-pixel formulas.
TEST(Bt601, EveryPlaneMatchesThePerPixelFormulas) {
  std::uint32_t seed = 3;
  for (std::uint32_t w : {2u, 6u, 8u, 14u, 16u, 18u, 30u, 1282u})
    for (int fill = 0; fill < 3; ++fill) {
      const std::uint32_t h = 4;
      std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
      for (auto& b : px) {
        seed = seed * 1664525u + 1013904223u;
        b = fill == 0 ? static_cast<std::uint8_t>(seed >> 24) : fill == 1 ? 255 : (seed >> 31) ? 255 : 0;
      }
      std::vector<std::uint8_t> nv12, y, u, v;
      video::bgra_to_nv12(px, w, h, nv12);
      video::bgra_to_i420(px, w, h, y, u, v);
      auto at = [&](std::uint32_t x, std::uint32_t r) { return &px[(std::size_t{r} * w + x) * 4]; };
      for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t x = 0; x < w; ++x) {
          const auto* p = at(x, r);
          const std::uint8_t want = video::luma(p[0], p[1], p[2]);
          ASSERT_EQ(y[std::size_t{r} * w + x], want) << w << " wide, pixel " << x << "," << r;
          ASSERT_EQ(nv12[std::size_t{r} * w + x], want) << w << " wide, pixel " << x << "," << r;
        }
      for (std::uint32_t j = 0; j < h / 2; ++j)
        for (std::uint32_t i = 0; i < w / 2; ++i) {
          int us = 0, vs = 0;
          for (auto* p : {at(2 * i, 2 * j), at(2 * i + 1, 2 * j), at(2 * i, 2 * j + 1), at(2 * i + 1, 2 * j + 1)}) {
            us += video::chroma_u(p[0], p[1], p[2]);
            vs += video::chroma_v(p[0], p[1], p[2]);
          }
          const std::size_t c = std::size_t{j} * (w / 2) + i, nv = std::size_t{w} * h + std::size_t{j} * w + 2 * i;
          ASSERT_EQ(u[c], (us + 512) >> 2) << w << " wide, block " << i << "," << j;
          ASSERT_EQ(v[c], (vs + 512) >> 2) << w << " wide, block " << i << "," << j;
          ASSERT_EQ(nv12[nv], (us + 512) >> 2) << w << " wide, block " << i << "," << j;
          ASSERT_EQ(nv12[nv + 1], (vs + 512) >> 2) << w << " wide, block " << i << "," << j;
        }
    }
}

TEST(Bt601, UsableSizes) {
  EXPECT_TRUE(video::bgra_usable(16, 2, 2));
  EXPECT_FALSE(video::bgra_usable(15, 2, 2));
  EXPECT_FALSE(video::bgra_usable(3 * 2 * 4, 3, 2));
  EXPECT_FALSE(video::bgra_usable(100, 1, 2));
  EXPECT_FALSE(video::bgra_usable(100, 2, 1));
}

TEST(Scale, CopyShortSourceHalvingAndBoxes) {
  std::vector<std::uint8_t> out;
  // A source shorter than its stated size gives zeros.
  video::scale_bgra(std::vector<std::uint8_t>(15, 9), 2, 2, 2, 2, out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0));
  // Same size copies.
  auto src = solid(3, 3, 1, 2, 3);
  video::scale_bgra(src, 3, 3, 3, 3, out);
  EXPECT_EQ(out, src);
  // 4x4 -> 2x2: floor of each 2x2 block's mean.
  std::vector<std::uint8_t> s4(4 * 4 * 4);
  for (std::size_t i = 0; i < s4.size(); ++i) s4[i] = static_cast<std::uint8_t>(i);
  video::scale_bgra(s4, 4, 4, 2, 2, out);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], (0 + 4 + 16 + 20) >> 2);
  EXPECT_EQ(out[4 * 3 + 3], (43 + 47 + 59 + 63) >> 2);
  // 3x3 -> 2x2: column boxes [0,1) and [1,3), the same for rows.
  std::vector<std::uint8_t> s3(3 * 3 * 4);
  for (std::size_t i = 0; i < 9; ++i) s3[i * 4] = static_cast<std::uint8_t>(10 * i + 1);
  video::scale_bgra(s3, 3, 3, 2, 2, out);
  EXPECT_EQ(out[0], 1);                                  // pixel (0,0) alone
  EXPECT_EQ(out[4], (11 + 21) / 2);                      // columns 1..2 of row 0
  EXPECT_EQ(out[12], (41 + 51 + 71 + 81) / 4);           // the 2x2 box at the bottom right
}

// Every shrink, whatever its ratio, gives the floor of each box's mean,
// computed here pixel by pixel; the sizes include the screen ratios and a
// box too large for the reciprocal.
TEST(Scale, ShrinkMatchesTheBoxMeansOfEveryPixel) {
  struct Size {
    std::uint32_t sw, sh, tw, th;
  };
  const Size sizes[] = {{96, 54, 64, 36}, {75, 41, 50, 27}, {33, 17, 5, 3}, {40, 30, 39, 29},
                        {7, 5, 2, 1},     {300, 260, 1, 1},  {257, 9, 2, 9}};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const auto& z : sizes) {
    std::vector<std::uint8_t> src(std::size_t{z.sw} * z.sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(next() >> 24 | 0xc0);  // high values stress the sums
    std::vector<std::uint8_t> out;
    video::scale_bgra(src, z.sw, z.sh, z.tw, z.th, out);
    ASSERT_EQ(out.size(), std::size_t{z.tw} * z.th * 4);
    auto span_of = [](std::uint32_t i, std::uint32_t s, std::uint32_t t) {
      const std::uint32_t a = static_cast<std::uint32_t>(std::uint64_t{i} * s / t);
      const std::uint32_t b = std::min(s, std::max(a + 1, static_cast<std::uint32_t>(std::uint64_t{i + 1} * s / t)));
      return std::make_pair(a, b);
    };
    for (std::uint32_t y = 0; y < z.th; ++y) {
      const auto [y0, y1] = span_of(y, z.sh, z.th);
      for (std::uint32_t x = 0; x < z.tw; ++x) {
        const auto [x0, x1] = span_of(x, z.sw, z.tw);
        for (int c = 0; c < 4; ++c) {
          std::uint64_t sum = 0;
          for (std::uint32_t sy = y0; sy < y1; ++sy)
            for (std::uint32_t sx = x0; sx < x1; ++sx) sum += src[(std::size_t{sy} * z.sw + sx) * 4 + c];
          const std::uint64_t n = std::uint64_t{x1 - x0} * (y1 - y0);
          ASSERT_EQ(out[(std::size_t{y} * z.tw + x) * 4 + c], sum / n)
              << z.sw << "x" << z.sh << " -> " << z.tw << "x" << z.th << " at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

TEST(Scale, BilinearCornersToCorners) {
  // 2x1 -> 3x1: the middle is the rounded mean of the two ends.
  std::vector<std::uint8_t> src = {0, 0, 0, 0, 255, 100, 1, 3};
  std::vector<std::uint8_t> out;
  video::scale_bgra(src, 2, 1, 3, 1, out);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 8), (std::vector<std::uint8_t>{128, 50, 1, 2}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.end()), (std::vector<std::uint8_t>{255, 100, 1, 3}));
}

TEST(Nal, TypesAndIdr) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 9, 9};
  EXPECT_EQ(encode::nal_types(au), (std::vector<std::uint8_t>{7, 5}));
  EXPECT_TRUE(encode::has_idr(au));
  EXPECT_TRUE(encode::has_slice(au));
  std::vector<std::uint8_t> tail = {0x41, 7, 0, 0, 1};
  EXPECT_TRUE(encode::nal_types(tail).empty());
  std::vector<std::uint8_t> sps_only = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68};
  EXPECT_FALSE(encode::has_slice(sps_only));
  EXPECT_FALSE(encode::has_idr(sps_only));
}

}  // namespace
