// End-to-end encrypted website calls: the codecs and primitives against
// published values, the replay record, and whole calls sealed by a bot.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "src/e2e/b64url.hpp"
#include "src/e2e/calls.hpp"
#include "tests/support/bot.hpp"
#include "tests/support/viewers_rig.hpp"

namespace viewers_test {
namespace {

qm::Bytes bytes(std::string_view s) { return qm::Bytes(s.begin(), s.end()); }

e2e::Key32 key32(std::string_view hex) {
  auto b = qm::from_hex(hex);
  e2e::Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

TEST(E2eCodec, FieldsAreStrictBase64UrlTexts) {
  EXPECT_FALSE(e2e::b64_field(json::array(), 'e'));
  EXPECT_FALSE(e2e::b64_field(json{{"e", 5}}, 'e'));
  EXPECT_TRUE(e2e::b64_field(json{{"e", "Zg"}}, 'e'));
}

TEST(E2eCodec, PrimitivesGivePublishedValues) {
  // RFC 7748, section 6.1.
  auto pub = e2e::x25519_public(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(qm::to_hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = e2e::x25519_shared(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                                   key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(qm::to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the zero secret, which is refused.
  EXPECT_FALSE(e2e::x25519_shared(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), e2e::Key32{}));

  // RFC 5869, test case 1 (salt and key must not be swapped).
  auto okm = e2e::hkdf_sha256(*qm::from_hex("000102030405060708090a0b0c"), qm::Bytes(22, 0x0b),
                              *qm::from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(qm::to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  e2e::Key32 k{};
  std::array<std::uint8_t, 12> n{};
  auto sealed = e2e::gcm_seal(k, n, "ad", bytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 16u);
  EXPECT_TRUE(e2e::gcm_open(k, n, "ad", *sealed));
  EXPECT_FALSE(e2e::gcm_open(k, n, "other", *sealed));
  (*sealed)[0] ^= 1;
  EXPECT_FALSE(e2e::gcm_open(k, n, "ad", *sealed));
}

TEST(E2eCodec, ReplayRecordExpiresAndFills) {
  e2e::SeenRequests seen;
  e2e::RequestId a{}, b{};
  b[0] = 1;
  EXPECT_EQ(e2e::remember_request(seen, a, 1000), e2e::Remembered::stored);
  EXPECT_EQ(e2e::remember_request(seen, a, 1000 + 599'999), e2e::Remembered::replay);
  // Expired at exactly ten minutes.
  EXPECT_EQ(e2e::remember_request(seen, a, 1000 + 600'000), e2e::Remembered::stored);

  e2e::SeenRequests full;
  for (std::size_t i = 0; i < e2e::SEEN_LIMIT; ++i) {
    e2e::RequestId id{};
    std::memcpy(id.data(), &i, sizeof i);
    ASSERT_EQ(e2e::remember_request(full, id, 5), e2e::Remembered::stored);
  }
  e2e::RequestId last{};
  last[15] = 0xEE;
  EXPECT_EQ(e2e::remember_request(full, last, 5), e2e::Remembered::full);
  EXPECT_EQ(full.ring.size(), e2e::SEEN_LIMIT);
  EXPECT_EQ(e2e::remember_request(full, last, 5 + 600'000), e2e::Remembered::stored);
  EXPECT_EQ(full.ring.size(), 1u);
}

class E2eCall : public ::testing::Test {
 protected:
  E2eCall() {
    std::lock_guard lk(e2e::seen_requests().mu);
    e2e::seen_requests().ring.clear();
  }
  ControlRig rig;
  Bot bot{[&] { return public_mode::lock_saved(*rig.app)->e2e_secret; }(),
          [&] { return public_mode::lock_saved(*rig.app)->e2e_psk; }()};

  json reply(const json& msg) {
    // As the link hands it over: parsed from the text the website sent.
    auto r = run_sync(rig.ex(), public_mode::e2e_reply(rig.clock.now(), json::parse(msg.dump()), rig.app, rig.ptr()));
    EXPECT_TRUE(r);
    return r ? json::parse(*r) : json();
  }
  // The inner reply of a sealed answer.
  json inner(const Bot::Sealed& s) {
    json r = reply(s.msg);
    EXPECT_EQ(r.value("type", ""), "vell");
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    auto in = Bot::open_reply(r, s.reply_key);
    EXPECT_TRUE(in) << r.dump();
    return in ? *in : json();
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(rig.now_ms()); }
};

TEST_F(E2eCall, StatusIsAnsweredSealedWithTheOuterId) {
  auto s = bot.seal({{"type", "status"}, {"id", "inner"}}, now(), "outer");
  json r = reply(s.msg);
  EXPECT_EQ(r["id"], "outer");
  EXPECT_EQ(r["e2e"]["v"], 1);
  EXPECT_EQ(r.size(), 4u);
  auto in = Bot::open_reply(r, s.reply_key);
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)["id"], "outer");
  EXPECT_EQ((*in)["sharing"], true);
  EXPECT_TRUE((*in).contains("accounts"));
}

TEST_F(E2eCall, ReplaysAreRefusedSealed) {
  auto s = bot.seal({{"type", "click"}}, now(), "a");
  EXPECT_EQ(inner(s)["ran"], "click");
  EXPECT_EQ(inner(s), json::parse(R"({"error":"replay","id":"a","ok":false,"type":"vell"})"));
  // Another body under the same one-time key is the same request.
  auto again = bot.seal({{"type", "snap"}}, now(), "b", s.one_time);
  EXPECT_EQ(inner(again)["error"], "replay");
  EXPECT_EQ(rig.exec->calls(), 1u);
  EXPECT_EQ(rig.err.count("Quillmere: refused an end-to-end encrypted website call (replay)."), 2u);
  // Ten minutes later the id has expired.
  rig.clock.set_wall(rig.clock.wall() + 600s);
  auto late = bot.seal({{"type", "snap"}}, now(), "c", s.one_time);
  EXPECT_EQ(inner(late)["ran"], "snap");
}

TEST_F(E2eCall, ClockWindowAndStart) {
  struct Case {
    std::int64_t offset_ms;
    bool ok;
  } cases[] = {{-119'000, true}, {119'000, true}, {120'000, true}, {-121'000, false}, {121'000, false}};
  for (auto& c : cases) {
    auto s = bot.seal({{"type", "click"}}, now() + c.offset_ms, "t");
    auto in = inner(s);
    if (c.ok) EXPECT_EQ(in["ran"], "click") << c.offset_ms;
    else EXPECT_EQ(in["error"], "clock") << c.offset_ms;
  }
  // Recent, but before this process started.
  public_mode::STARTED_MS = rig.now_ms() - 10;
  EXPECT_EQ(inner(bot.seal({{"type", "click"}}, now() - 20, "t"))["error"], "clock");
  // No "t", or one that is not an unsigned integer.
  EXPECT_EQ(inner(bot.seal_body(R"({"m":{"type":"click"}})", "t"))["error"], "clock");
  EXPECT_EQ(inner(bot.seal_body(R"({"t":-1,"m":{"type":"click"}})", "t"))["error"], "clock");
}

TEST_F(E2eCall, BodiesThatAreNoCallAreRefusedAsMessage) {
  std::string t = std::to_string(now());
  const std::string call = R"({"t":)" + t + R"(,"m":{"type":"status"}})";
  for (std::string body : {std::string(""), std::string("not json"), R"({"t":)" + t + R"(,"m":"click"})",
                           R"({"t":)" + t + R"(,"m":{"type":"reboot"}})", R"({"t":)" + t + R"(,"m":{}})",
                           call + '\0' + "x",
                           R"({"t":)" + t + R"(,"m":{"type":"status","x":)" + std::string(5000, '[') +
                               std::string(5000, ']') + "}}"}) {
    auto in = inner(bot.seal_body(body, "m"));
    EXPECT_EQ(in["error"], "message") << body;
  }
  EXPECT_EQ(rig.exec->calls(), 0u);
}

TEST_F(E2eCall, WhatDoesNotOpenIsAnsweredUnsealed) {
  const json key_error = json::parse(R"({"error":"e2e-key","id":"x","ok":false,"type":"vell"})");
  auto sealed = bot.seal({{"type", "click"}}, now(), "x");
  const json good = sealed.msg;
  auto with = [&](const char* k, json v) {
    json m = good;
    m[k] = v;
    return m;
  };
  std::string tampered = good["c"];
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  std::string e = good["e"];
  json no_e = good;
  no_e.erase("e");
  std::vector<json> bad = {
      with("c", tampered),
      with("c", b64url_encode(std::vector<std::uint8_t>(65'537, 1).data(), 65'537)),
      with("n", b64url_encode(std::vector<std::uint8_t>(11, 1).data(), 11)),
      with("e", b64url_encode(std::vector<std::uint8_t>(31, 1).data(), 31)),
      with("e", e + "="),
      with("v", 2),
      with("v", 1.0),
      with("v", "1"),
      no_e,
  };
  for (auto& m : bad) EXPECT_EQ(reply(m), key_error) << m.dump().substr(0, 120);
  EXPECT_EQ(reply(json::array()), json::parse(R"({"error":"e2e-key","id":"","ok":false,"type":"vell"})"));
  EXPECT_EQ(rig.err.count("Quillmere: an end-to-end encrypted website call did not open with this computer's key."),
            bad.size() + 1);
  // None of them used up the one-time key: the real call still runs.
  EXPECT_EQ(inner(sealed)["ran"], "click");
  EXPECT_EQ(rig.exec->calls(), 1u);
}

TEST_F(E2eCall, MissingKeysFullRecordAndInnerRefusals) {
  // An inner refusal is inside a sealed reply with "ok": true outside.
  rig.settings([](public_mode::Saved& s) { s.sharing = false; });
  EXPECT_EQ(inner(bot.seal({{"type", "click"}}, now(), "i")),
            json::parse(R"({"error":"sharing","id":"i","ok":false,"type":"vell"})"));
  rig.settings([](public_mode::Saved& s) { s.sharing = true; });

  {
    auto& seen = e2e::seen_requests();
    std::lock_guard lk(seen.mu);
    for (std::size_t i = 0; i < e2e::SEEN_LIMIT; ++i) {
      e2e::RequestId id{};
      std::memcpy(id.data(), &i, sizeof i);
      id[15] = 0x77;
      seen.ring.emplace_back(rig.now_ms() + 1000, id);
    }
  }
  EXPECT_EQ(reply(bot.seal({{"type", "click"}}, now(), "f").msg),
            json::parse(R"({"err":"busy","error":"busy","id":"f","ok":false,"type":"vell"})"));

  rig.settings([](public_mode::Saved& s) { s.e2e_psk = "12"; });
  auto lines = rig.err.all().size();
  EXPECT_EQ(reply(bot.seal({{"type", "click"}}, now(), "k").msg),
            json::parse(R"({"error":"e2e-key","id":"k","ok":false,"type":"vell"})"));
  EXPECT_EQ(rig.err.all().size(), lines);
}

}  // namespace
}  // namespace viewers_test
