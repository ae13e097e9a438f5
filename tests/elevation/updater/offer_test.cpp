#include <gtest/gtest.h>

#include <random>

#include "src/elevation/updater/offer.hpp"
#include "tests/elevation/updater/signer.hpp"

using namespace updater;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kSha(64, 'a');

TEST(ReleaseOffer, FieldsAreCheckedOneByOne) {
  const std::string sig(128, '0');
  auto body = [&](std::string build, std::string sha, std::string na, std::string s) {
    return "{\"build\":" + build + ",\"sha256\":" + sha + ",\"notAfter\":" + na + ",\"sig2\":" + s + "}";
  };
  const std::string q = "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {body("94", q + kSha + q, "1", q + sig + q), true},
      {body("4294967295", q + std::string(64, 'F') + q, "9007199254740991", q + std::string(128, 'A') + q), true},
      {body("94.0", q + kSha + q, "1", q + sig + q), false},
      {body("-1", q + kSha + q, "1", q + sig + q), false},
      {body("0", q + kSha + q, "1", q + sig + q), false},
      {body("4294967296", q + kSha + q, "1", q + sig + q), false},
      {body("9e1", q + kSha + q, "1", q + sig + q), false},
      {body("\"94\"", q + kSha + q, "1", q + sig + q), false},
      {body("94", q + std::string(63, 'a') + q, "1", q + sig + q), false},
      {body("94", q + std::string(65, 'a') + q, "1", q + sig + q), false},
      {body("94", q + std::string(63, 'a') + "g" + q, "1", q + sig + q), false},
      {body("94", q + kSha + q, "0", q + sig + q), false},
      {body("94", q + kSha + q, "9007199254740992", q + sig + q), false},
      {body("94", q + kSha + q, "1", q + std::string(126, '0') + q), false},
      {body("94", q + kSha + q, "1", q + std::string(130, '0') + q), false},
      {body("94", q + kSha + q, "1", q + std::string(127, '0') + q), false},
      {body("94", q + kSha + q, "1", q + std::string(127, '0') + "x" + q), false},
      {"[1]", false},
      {"\"x\"", false},
      {"{}", false},
      {"", false},
      {"  " + body("94", q + kSha + q, "1", q + sig + q) + "\n", true},
  };
  for (auto& c : cases) EXPECT_EQ(read_release_offer(bytes(c.text)).has_value(), c.ok) << c.text;
  auto o = read_release_offer(bytes(body("94", q + std::string(64, 'F') + q, "7", q + sig + q)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sha256, std::string(64, 'f'));
  EXPECT_EQ(signed_text(*o), "quillmere-release-v2\n94\n" + std::string(64, 'f') + "\n7");
}

TEST(ReleaseOffer, HexDecoding) {
  EXPECT_EQ(hex_decode(""), qm::Bytes{});
  EXPECT_EQ(hex_decode("0"), std::nullopt);
  EXPECT_EQ(hex_decode("0aFf"), (qm::Bytes{10, 255}));
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
}

TEST(ReleaseOffer, SignatureAndValidityWindow) {
  TestSigner s;
  const std::uint64_t now = 2000000000;
  auto check = [&](const std::string& body, std::uint64_t at) {
    auto o = read_release_offer(bytes(body));
    return o && release_signature_ok_at(*o, at, s.pub);
  };
  EXPECT_TRUE(check(s.offer(94, kSha, now), now));        // the last second still passes
  EXPECT_FALSE(check(s.offer(94, kSha, now), now + 1));   // one second later it has run out
  EXPECT_FALSE(check(s.offer(94, kSha, now), UINT64_MAX));  // a clock before 1970
  // The website must sign the lower-case digest.
  const std::string upper(64, 'A');
  EXPECT_TRUE(check(s.offer(94, upper, now), now));
  EXPECT_FALSE(check(s.offer(94, upper, now, upper), now));
  // Any field changed after signing breaks the signature.
  auto good = s.offer(94, kSha, now);
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"build\":94", "\"build\":95"},
                          {"\"notAfter\":2000000000", "\"notAfter\":2000000001"},
                          {"\"sha256\":\"a", "\"sha256\":\"b"}}) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    EXPECT_FALSE(check(t, now)) << to;
  }
  TestSigner other;
  auto o = read_release_offer(bytes(good));
  ASSERT_TRUE(o);
  EXPECT_FALSE(release_signature_ok_at(*o, now, other.pub));
  // The built-in key is not the test's.
  EXPECT_FALSE(release_signature_ok(*o));
}

TEST(ReleaseOffer, MutatedBodiesAreReadSafely) {
  TestSigner s;
  const std::string seed = s.offer(94, kSha, 2000000000);
  std::mt19937 rng(7);
  const char alphabet[] = "{}[]\":,0123456789eE.-+ \\abcdefxyz";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int runs = 0;
  // At least a thousand bodies however slow the machine, more while time allows.
  while (runs < 1000 || std::chrono::steady_clock::now() < until) {
    std::string t = seed;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n && !t.empty(); ++k) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t.erase(at, 1 + rng() % 8); break;
        case 1: t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: t[at] = static_cast<char>(rng()); break;
        case 3: t.insert(at, std::string(rng() % 300, "[{"[rng() % 2])); break;
      }
    }
    if (auto o = read_release_offer(bytes(t))) (void)release_signature_ok_at(*o, 0, s.pub);
    ++runs;
  }
  EXPECT_FALSE(read_release_offer(bytes(std::string(kOfferLimit + 1, ' '))));
}

}  // namespace
