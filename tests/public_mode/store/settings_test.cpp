#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/json_text.hpp"
#include "src/public_mode/store/settings.hpp"

using namespace public_mode;

namespace {

std::string golden(const char* name) {
  std::ifstream f(std::string(QM_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPsk = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(SettingsFile, ReadingThenWritingGivesTheSameBytes) {
  for (const char* name : {"settings_full.json", "settings_fresh.json"}) {
    std::string text = golden(name);
    auto s = parse_settings(text);
    ASSERT_TRUE(s) << name << ": " << s.error().text;
    EXPECT_EQ(settings_json(*s), text) << name;
  }
  auto full = parse_settings(golden("settings_full.json"));
  ASSERT_EQ(full->accounts.size(), 2u);
  EXPECT_EQ(full->accounts[1].token, "t2\x01\b\f\n\r\t");
  EXPECT_EQ(full->name, "Jo \"Desk\" \\ 1/2 \xE2\x80\x94 b\xC3\xBCro");
  EXPECT_EQ(full->admin_moved, std::vector<std::string>{"HKCU Run: Helper"});
}

TEST(SettingsFile, AFreshRecordIsWrittenInFieldOrder) {
  Saved s;
  s.site = "https://quillmere.example";
  s.name = "PC";
  s.public_key = "8f2a3bd9c1e04f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c";
  s.e2e_secret = kSecret;
  s.e2e_psk = kPsk;
  s.upnp = false;
  s.allow_plain = false;
  EXPECT_EQ(settings_json(s), golden("settings_fresh.json"));
}

TEST(SettingsReader, MissingKeysTakeTheirDefaults) {
  auto s = parse_settings(R"({"site":"s","name":"n"})");
  ASSERT_TRUE(s);
  Saved want;
  want.site = "s";
  want.name = "n";
  EXPECT_EQ(*s, want);
  EXPECT_TRUE(s->updates && s->relay && s->ask_view && s->sharing && s->upnp && s->allow_plain);
  EXPECT_FALSE(s->agent || s->website_api || s->software_video || s->opened_page || s->name_locked ||
               s->keep_on_top || s->admin_start);
}

TEST(SettingsReader, RefusesTheWholeTextOnAnyFault) {
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const std::string bad[] = {
      R"({"site":"s"})",
      R"({"name":"n"})",
      R"({"site":"s","name":"n","token":null})",
      R"({"site":"s","name":"n","sharing":1})",
      R"({"site":"s","name":"n","relay":true,"relay":true})",
      R"({"site":"s","name":"n","accounts":{}})",
      R"({"site":"s","name":"n","accounts":[{"email":"e"}]})",
      R"({"site":"s","name":"n","accounts":[{"email":"e","token":"t","token":"u"}]})",
      R"({"site":"s","name":"n","linked_emails":["a",1]})",
      R"({"site":"s","name":"n"}x)",
      R"({"site":"s","name":"n"} {})",
      R"({"site":"s","name":"n"}\f)",
      "{\"site\":\"s\",\"name\":\"\xff\"}",
      R"({"site":"s","name":"\ud800"})",
      "\xEF\xBB\xBF{\"site\":\"s\",\"name\":\"n\"}",
      R"(["site","name"])",
      "{\"site\":\"s\",\"name\":\"n\",\"x\":" + deep_bad + "}",
      "",
      std::string(R"({"site":"s","name":"n"})") + '\0' + "garbage",
      std::string(R"({"site":"s","name":"n"} )") + '\0',
  };
  for (const auto& t : bad) EXPECT_FALSE(parse_settings(t)) << t;
  const std::string good[] = {
      "{\"site\":\"s\",\"name\":\"n\"} \t\r\n",
      R"({"site":"s","name":"n","extra":{"a":[1,2,{"b":null}]},"more":[true,"x",1.5e3],"extra":3})",
      "{\"site\":\"s\",\"name\":\"n\",\"x\":" + deep_ok + "}",
  };
  for (const auto& t : good) EXPECT_TRUE(parse_settings(t)) << t;
}

TEST(SettingsNormalise, CarriesTheSingleAccountFormAndFillsBlanks) {
  Saved s;
  s.site = "   ";
  s.name = " ";
  s.token = "t1";
  s.e2e_secret = " " + kSecret;
  s.e2e_psk = kPsk;
  s.public_key = " ";
  Saved n = normalise_settings(s);
  ASSERT_EQ(n.accounts.size(), 1u);
  EXPECT_EQ(n.accounts[0], (LinkedAccount{"", "t1", ""}));
  EXPECT_EQ(n.site, BUILT_IN_SITE);
  EXPECT_FALSE(n.name.empty());
  EXPECT_NE(n.name, " ");
  EXPECT_EQ(n.e2e_secret, " " + kSecret);  // passes the test, keeps its space
  EXPECT_EQ(n.e2e_psk, kPsk);
  EXPECT_EQ(n.public_key, " ");

  Saved t;
  t.site = " https://h ";
  t.name = "n";
  t.token = "t1";
  t.accounts = {{"e", "other", ""}};
  t.e2e_secret = kSecret;
  t.e2e_psk = kPsk.substr(1);
  Saved m = normalise_settings(t);
  EXPECT_EQ(m.site, " https://h ");
  EXPECT_EQ(m.accounts.size(), 1u);
  EXPECT_NE(m.e2e_secret, kSecret);  // one bad value replaces both
  EXPECT_TRUE(parse_hex_key(m.e2e_secret) && parse_hex_key(m.e2e_psk));
  EXPECT_EQ(m.public_key.size(), 64u);
}

TEST(ParseHexKey, SixtyFourHexDigitsOnly) {
  auto k = parse_hex_key("\t" + std::string("0A") + std::string(62, 'f') + " ");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 0x0a);
  EXPECT_EQ((*k)[31], 0xff);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()})
    EXPECT_FALSE(parse_hex_key(bad)) << bad;
}

TEST(JsonText, CompactSortsKeysByByteAndEscapesLikeTheSettingsFile) {
  nlohmann::json v = {{"zeta", 1}, {"Alpha", {{"b", true}, {"a", nullptr}}}, {"\xC3\xA9", "x"}, {"a/b", "\x01\"\\/\x7f"}};
  EXPECT_EQ(json_text::compact(v),
            "{\"Alpha\":{\"a\":null,\"b\":true},\"a/b\":\"\\u0001\\\"\\\\/\x7f\",\"zeta\":1,\"\xC3\xA9\":\"x\"}");
  std::string q;
  json_text::append_quoted(q, "\x01\"\\/\x7f\b\f\n\r\t\x1f");
  EXPECT_EQ(q, "\"\\u0001\\\"\\\\/\x7f\\b\\f\\n\\r\\t\\u001f\"");
  EXPECT_EQ(json_text::compact(nlohmann::json("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

}  // namespace
