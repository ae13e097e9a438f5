#include "src/qr/qr.hpp"

#include <mutex>

namespace qr {
namespace {

struct Tables {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
};

const Tables& tables() {
  static const Tables t = [] {
    Tables r;
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      r.exp[i] = static_cast<std::uint8_t>(x);
      r.exp[i + 255] = static_cast<std::uint8_t>(x);
      r.log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    r.exp[510] = r.exp[0];
    r.exp[511] = r.exp[1];
    return r;
  }();
  return t;
}

std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[t.log[a] + t.log[b]];
}

// Generator of degree n, highest degree first, leading 1.
std::vector<std::uint8_t> generator(int n) {
  std::vector<std::uint8_t> g{1};
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> next(g.size() + 1, 0);
    std::uint8_t root = tables().exp[i];
    for (std::size_t j = 0; j < g.size(); ++j) {
      next[j] ^= g[j];
      next[j + 1] ^= mul(g[j], root);
    }
    g = std::move(next);
  }
  return g;
}

const std::vector<std::uint8_t>& generator_cached(int n) {
  static std::mutex mu;
  static std::array<std::vector<std::uint8_t>, 32> cache;
  std::lock_guard lk(mu);
  if (cache[n].empty()) cache[n] = generator(n);
  return cache[n];
}

// Blocks per version (1 to 4) and level: count, data bytes each, ec bytes each.
struct Blocks {
  int count, data, ec;
};
constexpr Blocks BLOCKS[4][4] = {
    {{1, 19, 7}, {1, 16, 10}, {1, 13, 13}, {1, 9, 17}},
    {{1, 34, 10}, {1, 28, 16}, {1, 22, 22}, {1, 16, 28}},
    {{1, 55, 15}, {1, 44, 26}, {2, 17, 18}, {2, 13, 22}},
    {{1, 80, 20}, {2, 32, 18}, {2, 24, 26}, {4, 9, 16}},
};

void put(Matrix& m, int row, int col, bool dark) {
  m.dark[row * m.size + col] = dark;
  m.function[row * m.size + col] = 1;
}

bool mask_hit(int mask, int r, int c) {
  switch (mask) {
    case 0: return (r + c) % 2 == 0;
    case 1: return r % 2 == 0;
    case 2: return c % 3 == 0;
    case 3: return (r + c) % 3 == 0;
    case 4: return (r / 2 + c / 3) % 2 == 0;
    case 5: return (r * c) % 2 + (r * c) % 3 == 0;
    case 6: return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
    default: return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
  }
}

}  // namespace

std::size_t capacity(int version, Level level) {
  if (version < 1 || version > 4) return 0;
  const Blocks& b = BLOCKS[version - 1][static_cast<int>(level)];
  // 4 mode bits and 8 length bits come first.
  return static_cast<std::size_t>(b.count * b.data) - 2;
}

std::uint16_t format_bits(Level level, int mask) {
  static constexpr int LEVEL_BITS[4] = {1, 0, 3, 2};  // L, M, Q, H
  int data = (LEVEL_BITS[static_cast<int>(level)] << 3) | (mask & 7);
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return static_cast<std::uint16_t>(((data << 10) | (rem & 0x3FF)) ^ 0x5412);
}

std::vector<std::uint8_t> ec_bytes(std::span<const std::uint8_t> block, int n) {
  const auto& g = generator_cached(n);
  std::vector<std::uint8_t> reg(static_cast<std::size_t>(n), 0);
  for (std::uint8_t d : block) {
    std::uint8_t factor = reg[0] ^ d;
    for (int i = 0; i + 1 < n; ++i) reg[i] = reg[i + 1];
    reg[n - 1] = 0;
    if (factor != 0)
      for (int i = 0; i < n; ++i) reg[i] ^= mul(g[i + 1], factor);
  }
  return reg;
}

void finder(Matrix& m, int row, int col) {
  for (int dr = -1; dr <= 7; ++dr)
    for (int dc = -1; dc <= 7; ++dc) {
      int r = row + dr, c = col + dc;
      if (r < 0 || c < 0 || r >= m.size || c >= m.size) continue;
      bool inside = dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6;
      bool ring = inside && (dr == 0 || dr == 6 || dc == 0 || dc == 6);
      bool centre = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
      put(m, r, c, ring || centre);
    }
}

void alignment(Matrix& m, int row, int col) {
  for (int dr = -2; dr <= 2; ++dr)
    for (int dc = -2; dc <= 2; ++dc) {
      int d = std::max(dr < 0 ? -dr : dr, dc < 0 ? -dc : dc);
      put(m, row + dr, col + dc, d != 1);
    }
}

std::optional<Matrix> encode(std::span<const std::uint8_t> data, int version, Level level, int mask) {
  if (version < 1 || version > 4 || mask < 0 || mask > 7) return std::nullopt;
  if (data.size() > capacity(version, level)) return std::nullopt;
  const Blocks& b = BLOCKS[version - 1][static_cast<int>(level)];
  const std::size_t total_data = static_cast<std::size_t>(b.count * b.data);

  // Bit stream: mode, length, bytes, terminator, byte boundary, pad bytes.
  std::vector<std::uint8_t> bits;
  auto push = [&](unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  push(0b0100, 4);
  push(static_cast<unsigned>(data.size()), 8);
  for (std::uint8_t byte : data) push(byte, 8);
  const std::size_t cap_bits = total_data * 8;
  for (int i = 0; i < 4 && bits.size() < cap_bits; ++i) bits.push_back(0);
  while (bits.size() % 8) bits.push_back(0);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t v = 0;
    for (int j = 0; j < 8; ++j) v = static_cast<std::uint8_t>((v << 1) | bits[i + j]);
    bytes.push_back(v);
  }
  for (bool ec = true; bytes.size() < total_data; ec = !ec) bytes.push_back(ec ? 0xEC : 0x11);

  // Blocks and their error correction, interleaved.
  std::vector<std::vector<std::uint8_t>> blocks, ecs;
  for (int i = 0; i < b.count; ++i) {
    std::span<const std::uint8_t> blk(bytes.data() + i * b.data, static_cast<std::size_t>(b.data));
    blocks.emplace_back(blk.begin(), blk.end());
    ecs.push_back(ec_bytes(blk, b.ec));
  }
  std::vector<std::uint8_t> words;
  for (int j = 0; j < b.data; ++j)
    for (int i = 0; i < b.count; ++i) words.push_back(blocks[i][j]);
  for (int j = 0; j < b.ec; ++j)
    for (int i = 0; i < b.count; ++i) words.push_back(ecs[i][j]);

  Matrix m;
  m.size = 17 + 4 * version;
  const int n = m.size;
  m.dark.assign(static_cast<std::size_t>(n * n), 0);
  m.function.assign(static_cast<std::size_t>(n * n), 0);
  finder(m, 0, 0);
  finder(m, 0, n - 7);
  finder(m, n - 7, 0);
  for (int i = 8; i < n - 8; ++i) {
    put(m, 6, i, i % 2 == 0);
    put(m, i, 6, i % 2 == 0);
  }
  if (version > 1) alignment(m, n - 7, n - 7);
  // Format areas, filled with the bits at the end.
  for (int i = 0; i <= 8; ++i) {
    if (i != 6) {
      put(m, i, 8, false);
      put(m, 8, i, false);
    }
  }
  for (int i = n - 8; i < n; ++i) {
    put(m, i, 8, false);
    put(m, 8, i, false);
  }

  // Data, in column pairs from the right, up and down in turn.
  std::size_t bit = 0;
  const std::size_t nbits = words.size() * 8;
  bool upward = true;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int v = 0; v < n; ++v) {
      int row = upward ? n - 1 - v : v;
      for (int j = 0; j < 2; ++j) {
        int col = right - j;
        std::size_t k = static_cast<std::size_t>(row * n + col);
        if (m.function[k]) continue;
        bool on = false;
        if (bit < nbits) on = (words[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
        m.dark[k] = on;
      }
    }
    upward = !upward;
  }
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      std::size_t k = static_cast<std::size_t>(r * n + c);
      if (!m.function[k] && mask_hit(mask, r, c)) m.dark[k] ^= 1;
    }

  const std::uint16_t f = format_bits(level, mask);
  auto fb = [&](int i) { return ((f >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) put(m, i, 8, fb(i));
  put(m, 7, 8, fb(6));
  put(m, 8, 8, fb(7));
  put(m, 8, 7, fb(8));
  for (int i = 9; i < 15; ++i) put(m, 8, 14 - i, fb(i));
  for (int i = 0; i < 8; ++i) put(m, 8, n - 1 - i, fb(i));
  for (int i = 8; i < 15; ++i) put(m, n - 15 + i, 8, fb(i));
  put(m, n - 8, 8, true);
  return m;
}

std::optional<Matrix> encode(std::string_view data, int version, Level level, int mask) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), version, level, mask);
}

}  // namespace qr
