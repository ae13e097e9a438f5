#include <gtest/gtest.h>

#include <array>
#include <set>

#include "base/text.hpp"
#include "src/auth/new_token.hpp"
#include "src/e2e/key_material.hpp"
#include "platform/rng.hpp"

namespace {

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Steered : ::testing::Test {
  void TearDown() override { platform::steer_rng({}); }
};

TEST_F(Steered, TokensAndKeyMaterialAreFreshLowerHex) {
  auto a = auth::new_token(), b = auth::new_token();
  EXPECT_TRUE(lower_hex64(a)) << a;
  EXPECT_NE(a, b);
  auto [secret, psk] = e2e::new_key_material();
  auto [secret2, psk2] = e2e::new_key_material();
  std::set<std::string> all{secret, psk, secret2, psk2};
  EXPECT_EQ(all.size(), 4u);
  for (auto& v : all) EXPECT_TRUE(lower_hex64(v)) << v;

  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(qm::to_hex(bytes), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST_F(Steered, FallsBackToTheOlderGenerator) {
  platform::steer_rng({.fail_preferred = true});
  EXPECT_TRUE(lower_hex64(auth::new_token()));
  auto [secret, psk] = e2e::new_key_material();
  EXPECT_NE(secret, psk);
  std::array<std::uint8_t, 16> b{};
  EXPECT_TRUE(platform::try_random(b));

  platform::steer_rng({.fail_legacy = true});
  EXPECT_TRUE(platform::try_random(b));
  platform::steer_rng({.fail_preferred = true, .fail_legacy = true});
  EXPECT_FALSE(platform::try_random(b));
}

#ifndef _WIN32
TEST_F(Steered, NoGeneratorStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::steer_rng({.fail_preferred = true, .fail_legacy = true});
        auth::new_token();
      },
      ::testing::ExitedWithCode(70), "system rng");
}
#endif

}  // namespace
