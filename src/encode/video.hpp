#pragma once
// Pixel work around the H.264 encoders: BT.601 conversion of BGRA pictures,
// the encode-size rule, the BGRA scaler and the Annex-B NAL helpers. The
// capture loop, the program door's screenshot and the agent snapshots call
// the scaler and the size rule too.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace video {

// The encode width and height for a source of w x h and a height cap
// (at least 2): even sizes, 16-aligned where that keeps the aspect ratio.
std::pair<std::uint32_t, std::uint32_t> encode_size(std::uint32_t w, std::uint32_t h, std::uint32_t cap);

// Resizes `out` to tw x th BGRA and fills it: bilinear when enlarging, the
// 2x2 average when halving exactly, area averaging otherwise; zeros when the
// source is short or a size is 0.
void scale_bgra(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                std::uint32_t th, std::vector<std::uint8_t>& out);

// A BGRA picture is usable for conversion: both sizes even and above 1 and
// at least w x h x 4 bytes.
bool bgra_usable(std::size_t len, std::uint32_t w, std::uint32_t h);

// BT.601 limited range, integer: Y per pixel, U and V per 2x2 block. The
// caller checked bgra_usable. `nv12` is resized to w x h x 3 / 2.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& nv12);
// Three planes: Y (w x h), U and V (w/2 x h/2 each), resized here.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& y,
                  std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v);

// Per-pixel luma and chroma of one BGRA pixel, the values the conversion and
// the output check share.
inline std::uint8_t luma(int b, int g, int r) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline int chroma_u(int b, int g, int r) { return (112 * b - 74 * g - 38 * r + 128) >> 8; }
inline int chroma_v(int b, int g, int r) { return (112 * r - 94 * g - 18 * b + 128) >> 8; }

}  // namespace video

namespace encode {

// NAL unit types of an Annex-B access unit, in order.
std::vector<std::uint8_t> nal_types(std::span<const std::uint8_t> annexb);
// A NAL unit of type 5 (IDR slice) is present.
bool has_idr(std::span<const std::uint8_t> annexb);
// A NAL unit of type 1 or 5 (a picture slice) is present.
bool has_slice(std::span<const std::uint8_t> annexb);

}  // namespace encode
