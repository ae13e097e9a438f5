#pragma once
// QR Code symbols in byte mode for versions 1 to 4 (ISO/IEC 18004), with a
// mask chosen by the caller rather than by penalty scoring: the local page
// always draws version 4, level M, mask 0.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

enum class Level : std::uint8_t { L, M, Q, H };

struct Matrix {
  int size = 0;
  std::vector<std::uint8_t> dark;      // size * size, row by row
  std::vector<std::uint8_t> function;  // modules data never overwrites
  bool at(int row, int col) const { return dark[row * size + col] != 0; }
};

// The most bytes a symbol of this version and level holds in byte mode.
std::size_t capacity(int version, Level level);

// The symbol of `data`; none when the version is outside 1 to 4, the mask
// outside 0 to 7, or the data does not fit.
std::optional<Matrix> encode(std::span<const std::uint8_t> data, int version, Level level, int mask);
std::optional<Matrix> encode(std::string_view data, int version, Level level, int mask);

// The 15 format bits of a level and mask, bit 14 first when read from the
// left (level M with mask 0 is 101010000010010).
std::uint16_t format_bits(Level level, int mask);

// Reed-Solomon remainder of one block over GF(256) with the polynomial
// 0x11D and the generator whose roots are 2^0 .. 2^(n-1).
std::vector<std::uint8_t> ec_bytes(std::span<const std::uint8_t> block, int n);

// A finder pattern with its separator ring (clipped to the matrix), its
// top-left module at row, col; an alignment pattern around its centre.
void finder(Matrix& m, int row, int col);
void alignment(Matrix& m, int row, int col);

}  // namespace qr
