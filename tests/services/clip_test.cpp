#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "src/services/viewer/requests.hpp"

namespace cb = platform::clipboard;

namespace {
struct Clip : ::testing::Test {
  void SetUp() override { cb::standin::reset(); }
  void TearDown() override { cb::standin::reset(); }
};
std::string put(const std::string& s) { return R"({"t":"clip","dir":"put","s":")" + s + R"("})"; }
}  // namespace

TEST_F(Clip, ParsingAndWriteLimits) {
  std::string astral;  // U+1F600, one character of two UTF-16 units
  for (int i = 0; i < 8000; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    int kind;  // 0 none, 1 read, 2 write
  } cases[] = {
      {R"({"t":"clip","dir":"get"})", 1},
      {put("hello"), 2},
      {put(std::string(8000, 'a')), 2},
      {put(astral), 2},
      {put(std::string(8001, 'a')), 0},
      {put(""), 0},
      {R"({"t":"clip","dir":"put","s":5})", 0},
      {R"({"t":"clip","dir":"cut"})", 0},
      {R"({"t":"clip"})", 0},
      {R"({"t":"clipx","dir":"get"})", 0},
      {R"(["clip"])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(services::parse_clip_request(c.text).index()), c.kind) << c.text.substr(0, 60);

  auto w = std::get<services::ClipWrite>(services::parse_clip_request(put(astral)));
  EXPECT_TRUE(services::write_clipboard(w.text));
  EXPECT_EQ(cb::standin::block()->size(), 16001u);  // 8,000 pairs and the NUL
}

TEST_F(Clip, ReadingStopsAtTheLimitOrTheFirstNul) {
  cb::standin::set_block(std::u16string(20000, u'x'));
  auto s = services::read_clipboard();
  EXPECT_EQ(s.size(), 8000u);
  EXPECT_EQ(services::clip_reply(s), R"({"s":")" + std::string(8000, 'x') + R"(","t":"clip"})");
  cb::standin::set_block(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(services::read_clipboard(), "ab");
  // A small block without a NUL ends at its size.
  cb::standin::set_block(u"abcdef", 3);
  EXPECT_EQ(services::read_clipboard(), "abc");
  cb::standin::set_block(u"caf\u00e9 \xD800!");  // an unpaired surrogate
  EXPECT_EQ(services::read_clipboard(), "caf\u00e9 \uFFFD!");
  // A character above U+FFFF across the limit is cut before it.
  cb::standin::set_block(std::u16string(7999, u'x') + u"\U0001F600" + std::u16string(100, u'y'));
  EXPECT_EQ(services::read_clipboard(), std::string(7999, 'x'));
  cb::standin::set_block(std::u16string(7998, u'x') + u"\U0001F600" + std::u16string(100, u'y'));
  EXPECT_EQ(services::read_clipboard(), std::string(7998, 'x') + "\xF0\x9F\x98\x80");
  cb::standin::set_picture_only();
  EXPECT_EQ(services::clip_reply(services::read_clipboard()), R"({"s":"","t":"clip"})");
}

TEST_F(Clip, AHeldClipboardFailsAtOnce) {
  cb::standin::set_block(u"kept");
  cb::standin::set_held(true);
  EXPECT_EQ(services::read_clipboard(), "");
  EXPECT_FALSE(services::write_clipboard("new"));
  cb::standin::set_held(false);
  EXPECT_EQ(services::read_clipboard(), "kept");
  cb::standin::fail_set(true);
  EXPECT_FALSE(services::write_clipboard("new"));
  cb::standin::fail_set(false);
  EXPECT_TRUE(services::write_clipboard("new \u00e9"));
  EXPECT_EQ(services::read_clipboard(), "new \u00e9");
}
