// Seeded mutations of what the download reads from outside: the website's
// reply and the compressed library. Nothing may crash or run away.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <chrono>
#include <random>

#include "src/encode/download.hpp"
#include "src/encode/mf_encoder.hpp"
#include "src/encode/openh264.hpp"

namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()), static_cast<std::uint8_t>(rng()));
        break;
      default:
        if (!b.empty()) b.resize(rng() % b.size());
    }
  }
  return b;
}

TEST(Mutation, RepliesArchivesAndEncoderOutput) {
  std::mt19937 rng(20261226);
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: https://ciscobinary.openh264.org/x\r\n\r\n",
  };
  std::string plain(4000, 'M');
  unsigned int n = 8000;
  std::string packed(n, '\0');
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &n, plain.data(), 4000, 9, 0, 0), BZ_OK);
  packed.resize(n);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 3000; ++round) {
    const std::string& r = replies[round % 3];
    auto m = mutate(std::vector<std::uint8_t>(r.begin(), r.end()), rng);
    auto p = encode::parse_reply(m);
    if (p) {
      EXPECT_LE(p->body.size(), m.size());
    }
    // Each unpack sets up room for the largest library: fewer rounds.
    if (round % 10 == 0) {
      auto z = mutate(std::vector<std::uint8_t>(packed.begin(), packed.end()), rng);
      auto u = encode::unpack_library(z);
      if (u) {
        EXPECT_LE(u->size(), encode::LIBRARY_LIMIT);
      }
      EXPECT_FALSE(encode::verify_download(z));
    }
    auto a = encode::to_annexb(m);
    EXPECT_LE(a.size(), m.size() + m.size() / 4 + 4);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
