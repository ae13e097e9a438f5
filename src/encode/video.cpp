#include "src/encode/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace video {

namespace {
using u32 = std::uint32_t;
using u64 = std::uint64_t;

u64 even_width_for(u64 h, u64 W, u64 H) { return 2 * ((h * W + H) / (2 * H)); }

// floor(s / n) as (s * m) >> 40 with m = ceil(2^40 / n): with e = m n - 2^40
// (0 <= e < n) the product overshoots s / n by s e / (n 2^40), which stays
// below the gap to the next whole number while s e < 2^40. A box's sum is
// at most 255 n, so boxes of up to 65,535 pixels take the multiplication;
// larger ones (m = 0) divide.
constexpr u64 kRecipMaxBox = 65535;
u64 reciprocal(u64 n) { return n <= kRecipMaxBox ? ((u64{1} << 40) + n - 1) / n : 0; }
inline u64 floor_div(u64 s, u64 n, u64 m) { return m ? (s * m) >> 40 : s / n; }

// Sums `rows` source rows of `width` bytes, `srow` apart, byte by byte.
template <class T>
void sum_rows(const std::uint8_t* first, std::size_t width, u32 rows, T* __restrict acc) {
  for (std::size_t i = 0; i < width; ++i) acc[i] = first[i];
  for (u32 r = 1; r < rows; ++r) {
    const std::uint8_t* __restrict row = first + r * width;
    for (std::size_t i = 0; i < width; ++i) acc[i] = static_cast<T>(acc[i] + row[i]);
  }
}

// One output row from the column sums of its source rows. Raw restricted
// pointers: the output bytes could otherwise alias every table read here.
template <class T>
void shrink_row(const T* __restrict acc, const u32* __restrict col_start, const u32* __restrict col_end,
                std::size_t tw, u32 widest, u32 rows, const u64* __restrict m, std::uint8_t* __restrict o) {
  if (widest <= 2) {
    // Every box is one or two columns wide and at most 514 pixels, so its
    // reciprocal is exact. A box of one adds its own pixel again, times 0.
    for (std::size_t x = 0; x < tw; ++x) {
      const T* a = acc + std::size_t{col_start[x]} * 4;
      const u64 k = col_end[x] - col_start[x] - 1;
      const T* b = a + 4 * k;
      const u64 r = m[x];
      o[x * 4 + 0] = static_cast<std::uint8_t>(((u64{a[0]} + k * b[0]) * r) >> 40);
      o[x * 4 + 1] = static_cast<std::uint8_t>(((u64{a[1]} + k * b[1]) * r) >> 40);
      o[x * 4 + 2] = static_cast<std::uint8_t>(((u64{a[2]} + k * b[2]) * r) >> 40);
      o[x * 4 + 3] = static_cast<std::uint8_t>(((u64{a[3]} + k * b[3]) * r) >> 40);
    }
    return;
  }
  for (std::size_t x = 0; x < tw; ++x) {
    const u64 n = u64{col_end[x] - col_start[x]} * rows;
    const T* a = acc + std::size_t{col_start[x]} * 4;
    const T* e = acc + std::size_t{col_end[x]} * 4;
    u64 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; a < e; a += 4) {
      s0 += a[0];
      s1 += a[1];
      s2 += a[2];
      s3 += a[3];
    }
    o[x * 4 + 0] = static_cast<std::uint8_t>(floor_div(s0, n, m[x]));
    o[x * 4 + 1] = static_cast<std::uint8_t>(floor_div(s1, n, m[x]));
    o[x * 4 + 2] = static_cast<std::uint8_t>(floor_div(s2, n, m[x]));
    o[x * 4 + 3] = static_cast<std::uint8_t>(floor_div(s3, n, m[x]));
  }
}

}  // namespace

std::pair<u32, u32> encode_size(u32 W, u32 H, u32 T) {
  const u64 Wp = std::max<u32>(W, 2), Hp = std::max<u32>(H, 2);
  u64 h = std::min<u64>(Hp, T) & ~u64{1};
  const u64 w0 = even_width_for(h, Wp, Hp);
  u64 w;
  if (w0 > 4096) {
    h = std::max<u64>(4096 * Hp / Wp, 2) & ~u64{1};
    w = std::min<u64>(even_width_for(h, Wp, Hp), 4096);
  } else {
    w = w0;
  }
  const u64 w4 = w;
  const u64 We = Wp & ~u64{1};
  w = std::min(w4, We);
  w = std::max(w, std::min<u64>(We, 16));
  auto result = [](u64 a, u64 b) { return std::pair<u32, u32>(static_cast<u32>(a), static_cast<u32>(b)); };
  if ((H <= T && w0 <= 4096) || h >= Hp || w >= Wp) return result(w, h);

  auto fallback = [&] {
    if (w % 16 == 0 && w < 256 && h % 16 == 0) {
      if (w + 2 <= We) return result(w + 2, h);
      if (std::min(w4, We) < 18) return result(w, h);
      return result(w - 2, h);
    }
    return result(w, h);
  };

  const u64 r = h % 16, hup = (h + 15) / 16 * 16, hdown = h / 16 * 16;
  u64 cands[2];
  int ncand;
  if (r == 0 || (hup <= Hp && hup - h <= r)) {
    cands[0] = hup;
    cands[1] = hdown;
    ncand = 2;
  } else {
    cands[0] = hdown;
    ncand = 1;
  }
  auto width_for = [&](u64 c, double& x) {
    x = static_cast<double>(c) * static_cast<double>(Wp) / static_cast<double>(Hp);
    return 16 * static_cast<u64>(std::max(std::round(x / 16), 1.0));
  };
  if (cands[0] == 0) return fallback();
  double x = 0;
  u64 C = cands[0];
  u64 wc = width_for(C, x);
  auto fits = [&](u64 v) { return v <= 4096 && v <= Wp; };
  if (!fits(wc)) {
    if (!(h >= 16 && wc > 4096 && ncand == 2)) return fallback();
    C = cands[1];
    if (C == 0) return fallback();
    wc = width_for(C, x);
    if (!fits(wc)) return fallback();
  }
  if (std::fabs(static_cast<double>(wc) - x) > 8) return fallback();
  if (wc > 255) return result(wc, C);
  u64 w2 = 2 * static_cast<u64>(std::round(x / 2));
  w2 = w2 == 0 ? 2 : std::min(w2, We);
  if (w2 % 16 == 0) {
    if (w2 < We) {
      const double up = std::fabs(static_cast<double>(w2 + 2) - x), down = std::fabs(static_cast<double>(w2) - 2 - x);
      w2 = up < down ? w2 + 2 : w2 - 2;
    } else {
      w2 -= 2;
    }
  }
  if (w2 < 16) return fallback();
  return result(w2, C);
}

void scale_bgra(std::span<const std::uint8_t> src, u32 sw, u32 sh, u32 tw, u32 th, std::vector<std::uint8_t>& out) {
  const std::size_t out_len = std::size_t{tw} * 4 * th;
  out.resize(out_len);
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 || src.size() < std::size_t{sw} * 4 * sh) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  if (sw == tw && sh == th) {
    std::memcpy(out.data(), src.data(), out_len);
    return;
  }
  const std::size_t srow = std::size_t{sw} * 4;
  if (sw < tw || sh < th) {
    for (u32 y = 0; y < th; ++y) {
      const float sy = th == 1 ? 0.0f : static_cast<float>(y) * static_cast<float>(sh - 1) / static_cast<float>(th - 1);
      const u32 y0 = static_cast<u32>(std::floor(sy)), y1 = std::min(y0 + 1, sh - 1);
      const float fy = sy - static_cast<float>(y0);
      for (u32 x = 0; x < tw; ++x) {
        const float sx = tw == 1 ? 0.0f : static_cast<float>(x) * static_cast<float>(sw - 1) / static_cast<float>(tw - 1);
        const u32 x0 = static_cast<u32>(std::floor(sx)), x1 = std::min(x0 + 1, sw - 1);
        const float fx = sx - static_cast<float>(x0);
        for (int c = 0; c < 4; ++c) {
          const float p00 = src[y0 * srow + x0 * 4 + c], p10 = src[y0 * srow + x1 * 4 + c];
          const float p01 = src[y1 * srow + x0 * 4 + c], p11 = src[y1 * srow + x1 * 4 + c];
          const float top = p00 + (p10 - p00) * fx;
          const float bottom = p01 + (p11 - p01) * fx;
          const float v = std::round(top + (bottom - top) * fy);
          out[(std::size_t{y} * tw + x) * 4 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
      }
    }
    return;
  }
  if (sw == 2 * tw && sh == 2 * th) {
    for (u32 y = 0; y < th; ++y) {
      const std::uint8_t* r0 = src.data() + std::size_t{2 * y} * srow;
      const std::uint8_t* r1 = r0 + srow;
      std::uint8_t* o = out.data() + std::size_t{y} * tw * 4;
      for (u32 x = 0; x < tw; ++x) {
        for (int c = 0; c < 4; ++c) {
          const unsigned s = r0[x * 8 + c] + r0[x * 8 + 4 + c] + r1[x * 8 + c] + r1[x * 8 + 4 + c];
          o[x * 4 + c] = static_cast<std::uint8_t>(s >> 2);
        }
      }
    }
    return;
  }
  // Area averaging: each output pixel is the floor of the mean of its box.
  // This runs on every scaled screen picture, so: a box's division is a
  // multiplication by its reciprocal (exact for the sums that can occur, see
  // floor_div); a one-row box reads the source row itself; row sums are 16
  // bits wide while they fit; and boxes of one or two columns (any shrink to
  // more than half the width) are summed without a loop.
  std::vector<u32> col_start(tw), col_end(tw);
  u32 widest = 0;
  for (u32 x = 0; x < tw; ++x) {
    const u32 s = static_cast<u32>(u64{x} * sw / tw);
    col_start[x] = s;
    col_end[x] = std::min<u32>(sw, std::max<u32>(s + 1, static_cast<u32>(u64{x + 1} * sw / tw)));
    widest = std::max(widest, col_end[x] - col_start[x]);
  }
  std::vector<std::uint16_t> acc16;
  std::vector<u32> acc32;
  // The reciprocals of one row height, kept for the few heights there are.
  std::vector<std::pair<u32, std::vector<u64>>> recips;
  auto recip_for = [&](u32 rows) -> const std::vector<u64>& {
    for (const auto& r : recips)
      if (r.first == rows) return r.second;
    std::vector<u64> m(tw);
    for (u32 x = 0; x < tw; ++x) m[x] = reciprocal(u64{col_end[x] - col_start[x]} * rows);
    recips.emplace_back(rows, std::move(m));
    return recips.back().second;
  };
  for (u32 y = 0; y < th; ++y) {
    const u32 ys = static_cast<u32>(u64{y} * sh / th);
    const u32 ye = std::min<u32>(sh, std::max<u32>(ys + 1, static_cast<u32>(u64{y + 1} * sh / th)));
    const u32 rows = ye - ys;
    const std::uint8_t* first = src.data() + std::size_t{ys} * srow;
    std::uint8_t* o = out.data() + std::size_t{y} * tw * 4;
    const std::vector<u64>& m = recip_for(rows);
    if (rows == 1) {
      shrink_row(first, col_start.data(), col_end.data(), tw, widest, rows, m.data(), o);
    } else if (rows <= 257) {  // 257 x 255 fits 16 bits
      acc16.resize(srow);
      sum_rows(first, srow, rows, acc16.data());
      shrink_row(acc16.data(), col_start.data(), col_end.data(), tw, widest, rows, m.data(), o);
    } else {
      acc32.resize(srow);
      sum_rows(first, srow, rows, acc32.data());
      shrink_row(acc32.data(), col_start.data(), col_end.data(), tw, widest, rows, m.data(), o);
    }
  }
}

bool bgra_usable(std::size_t len, u32 w, u32 h) {
  return w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0 && len >= std::size_t{w} * h * 4;
}

namespace {
// U and V of the 2x2 block whose top-left pixel is at (2i, 2j).
inline void block_uv(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t& U, std::uint8_t& V) {
  int us = 0, vs = 0;
  const std::uint8_t* px[4] = {p0, p0 + 4, p1, p1 + 4};
  for (const std::uint8_t* q : px) {
    us += chroma_u(q[0], q[1], q[2]);
    vs += chroma_v(q[0], q[1], q[2]);
  }
  U = static_cast<std::uint8_t>((us + 512) >> 2);
  V = static_cast<std::uint8_t>((vs + 512) >> 2);
}

#if defined(__SSE2__)
// Eight BGRA pixels as three vectors of 16-bit B, G and R.
struct Channels {
  __m128i b, g, r;
};
inline Channels channels(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i byte = _mm_set1_epi32(0xFF);
  auto pick = [&](int shift) {
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, shift), byte), _mm_and_si128(_mm_srli_epi32(hi, shift), byte));
  };
  return {pick(0), pick(8), pick(16)};
}
// The formulas of luma, chroma_u and chroma_v, eight pixels at a time. Luma's
// sum stays below 2^16 and the chroma sums within 16 signed bits, so 16-bit
// lanes give the same values as the per-pixel ints.
inline __m128i luma8(const Channels& c) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}
inline __m128i chroma8(const Channels& c, short kb, short kg, short kr) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(kb)), _mm_mullo_epi16(c.g, _mm_set1_epi16(kg)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(kr)), _mm_set1_epi16(128)));
  return _mm_srai_epi16(s, 8);
}
// (sum of each 2x2 block + 512) >> 2 for the four blocks of two rows' chroma,
// as bytes in the low four lanes.
inline __m128i blocks4(__m128i top, __m128i bottom) {
  __m128i sums = _mm_madd_epi16(_mm_add_epi16(top, bottom), _mm_set1_epi16(1));
  sums = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(512)), 2);
  const __m128i w = _mm_packs_epi32(sums, sums);
  return _mm_packus_epi16(w, w);
}
#endif

// Rows 2j and 2j+1 of the picture: both luma rows and the chroma row, U and
// V either apart (I420) or interleaved (NV12: `v` is `u` + 1, step 2).
template <bool kInterleaved>
void convert_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, u32 w, std::uint8_t* y0, std::uint8_t* y1,
                      std::uint8_t* u, std::uint8_t* v) {
  constexpr std::size_t step = kInterleaved ? 2 : 1;
  u32 x = 0;
#if defined(__SSE2__)
  for (; x + 8 <= w; x += 8) {
    const Channels a = channels(r0 + std::size_t{x} * 4), b = channels(r1 + std::size_t{x} * 4);
    const __m128i ya = luma8(a), yb = luma8(b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(ya, ya));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(yb, yb));
    const __m128i U = blocks4(chroma8(a, 112, -74, -38), chroma8(b, 112, -74, -38));
    const __m128i V = blocks4(chroma8(a, -18, -94, 112), chroma8(b, -18, -94, 112));
    const std::size_t at = std::size_t{x / 2} * step;
    if constexpr (kInterleaved) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + at), _mm_unpacklo_epi8(U, V));
    } else {
      const int ub = _mm_cvtsi128_si32(U), vb = _mm_cvtsi128_si32(V);
      std::memcpy(u + at, &ub, 4);
      std::memcpy(v + at, &vb, 4);
    }
  }
#endif
  for (; x < w; ++x) {
    y0[x] = luma(r0[std::size_t{x} * 4], r0[std::size_t{x} * 4 + 1], r0[std::size_t{x} * 4 + 2]);
    y1[x] = luma(r1[std::size_t{x} * 4], r1[std::size_t{x} * 4 + 1], r1[std::size_t{x} * 4 + 2]);
    if (x % 2 == 1) {
      const std::size_t i = x / 2;
      block_uv(r0 + (i * 8), r1 + (i * 8), u[i * step], v[i * step]);
    }
  }
}
}  // namespace

void bgra_to_nv12(std::span<const std::uint8_t> bgra, u32 w, u32 h, std::vector<std::uint8_t>& nv12) {
  nv12.resize(std::size_t{w} * h * 3 / 2);
  std::uint8_t* uv = nv12.data() + std::size_t{w} * h;
  const std::size_t row = std::size_t{w} * 4;
  for (u32 j = 0; j < h / 2; ++j) {
    const std::uint8_t* r0 = bgra.data() + std::size_t{2 * j} * row;
    std::uint8_t* y0 = nv12.data() + std::size_t{2 * j} * w;
    std::uint8_t* c = uv + std::size_t{j} * w;
    convert_row_pair<true>(r0, r0 + row, w, y0, y0 + w, c, c + 1);
  }
}

void bgra_to_i420(std::span<const std::uint8_t> bgra, u32 w, u32 h, std::vector<std::uint8_t>& y,
                  std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v) {
  y.resize(std::size_t{w} * h);
  u.resize(std::size_t{w / 2} * (h / 2));
  v.resize(u.size());
  const std::size_t row = std::size_t{w} * 4;
  for (u32 j = 0; j < h / 2; ++j) {
    const std::uint8_t* r0 = bgra.data() + std::size_t{2 * j} * row;
    std::uint8_t* y0 = y.data() + std::size_t{2 * j} * w;
    const std::size_t c = std::size_t{j} * (w / 2);
    convert_row_pair<false>(r0, r0 + row, w, y0, y0 + w, u.data() + c, v.data() + c);
  }
}

}  // namespace video

namespace encode {

std::vector<std::uint8_t> nal_types(std::span<const std::uint8_t> d) {
  std::vector<std::uint8_t> out;
  std::size_t p = 0;
  while (p + 3 < d.size()) {
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
      if (p + 4 < d.size()) out.push_back(d[p + 4] & 0x1F);
      p += 4;
    } else if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      out.push_back(d[p + 3] & 0x1F);
      p += 3;
    } else {
      ++p;
    }
  }
  return out;
}

bool has_idr(std::span<const std::uint8_t> d) {
  auto t = nal_types(d);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

bool has_slice(std::span<const std::uint8_t> d) {
  for (auto t : nal_types(d))
    if (t == 1 || t == 5) return true;
  return false;
}

}  // namespace encode
