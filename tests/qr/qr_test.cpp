#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/qr/qr.hpp"

namespace {

#ifndef _WIN32
// The symbol as a PBM picture, 4 pixels a module, with the 4-module quiet
// zone a reader expects.
void write_pbm(const qr::Matrix& m, const std::filesystem::path& file) {
  const int scale = 4, border = 4;
  const int px = (m.size + 2 * border) * scale;
  std::ofstream f(file);
  f << "P1\n" << px << " " << px << "\n";
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      int r = y / scale - border, c = x / scale - border;
      bool dark = r >= 0 && c >= 0 && r < m.size && c < m.size && m.at(r, c);
      f << (dark ? "1 " : "0 ");
    }
    f << "\n";
  }
}

// What zbarimg reads from the picture; empty when it finds nothing.
std::string zbar_read(const qr::Matrix& m) {
  auto file = std::filesystem::temp_directory_path() / ("qr-test-" + std::to_string(::getpid()) + ".pbm");
  write_pbm(m, file);
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(file);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
#endif

TEST(Qr, FormatBitsOfEveryLevelAndMask) {
  EXPECT_EQ(qr::format_bits(qr::Level::M, 0), 0b101010000010010);
  EXPECT_EQ(qr::format_bits(qr::Level::L, 0), 0b111011111000100);
  EXPECT_EQ(qr::format_bits(qr::Level::H, 7), 0b000100000111011);
  EXPECT_EQ(qr::format_bits(qr::Level::Q, 3), 0b011101000000110);
}

TEST(Qr, ErrorCorrectionOfAKnownBlock) {
  // Version 1-M "01234567" in numeric mode, from the standard's worked
  // example: its 10 error-correction bytes.
  const std::uint8_t data[] = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                               0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  auto ec = qr::ec_bytes(data, 10);
  const std::vector<std::uint8_t> want = {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
  EXPECT_EQ(ec, want);
}

TEST(Qr, PageSymbolShape) {
  auto m = qr::encode("https://quillmere.example/g#ABCDEFGHIJKLMNOPQRSTUVWXYZ", 4, qr::Level::M, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 33);
  EXPECT_TRUE(m->at(25, 8));  // the dark module
  // Finder corners and the alignment centre.
  EXPECT_TRUE(m->at(0, 0) && m->at(3, 3) && !m->at(1, 1) && !m->at(7, 7));
  EXPECT_TRUE(m->at(0, 32) && m->at(32, 0) && m->at(26, 26) && !m->at(25, 26));
  EXPECT_EQ(qr::capacity(4, qr::Level::M), 62u);
  EXPECT_TRUE(qr::encode(std::string(62, 'a'), 4, qr::Level::M, 0));
  EXPECT_FALSE(qr::encode(std::string(63, 'a'), 4, qr::Level::M, 0));
  EXPECT_FALSE(qr::encode("a", 5, qr::Level::M, 0));
  EXPECT_FALSE(qr::encode("a", 4, qr::Level::M, 8));
}

#ifndef _WIN32
TEST(Qr, ARealReaderDecodesEverySymbol) {
  struct Case {
    std::string text;
    int version;
    qr::Level level;
    int mask;
  };
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<Case> cases = {
      {"https://quillmere.example/g#" + code, 4, qr::Level::M, 0},
      {"h", 4, qr::Level::M, 0},
      {std::string(62, 'x').replace(0, 8, "https://"), 4, qr::Level::M, 0},
      {"https://a.example/g#" + code, 4, qr::Level::L, 3},
      {"https://a.example/g#" + code, 4, qr::Level::Q, 5},
      {"HELLO quillmere 4-H", 4, qr::Level::H, 7},
      {"v1", 1, qr::Level::M, 1},
      {"version one L 17", 1, qr::Level::L, 2},
      {"version two, level Q", 2, qr::Level::Q, 4},
      {"version 3 level Q, two blocks", 3, qr::Level::Q, 6},
      {"v3-H", 3, qr::Level::H, 0},
  };
  for (const auto& c : cases) {
    auto m = qr::encode(c.text, c.version, c.level, c.mask);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(zbar_read(*m), c.text) << "version " << c.version << " mask " << c.mask;
  }
}
#endif

}  // namespace
