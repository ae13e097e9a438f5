#include <gtest/gtest.h>

#include <random>

#include "src/input/agent.hpp"
#include "src/input/input.hpp"

namespace {

using input::InputMsg;

TEST(InputMsgReading, EveryKindWithItsFields) {
  auto m = input::read_input_msg(R"({"t":"move","x":0.25,"y":1e-1})");
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(std::get<input::Move>(*m).x, 0.25);
  EXPECT_DOUBLE_EQ(std::get<input::Move>(*m).y, 0.1);

  m = input::read_input_msg(R"(  {"y":2,"b":255,"x":-1,"t":"down","extra":{"a":[1,{"b":null}]}} )");
  ASSERT_TRUE(m);
  auto d = std::get<input::Down>(*m);
  EXPECT_EQ(d.b, 255);
  EXPECT_EQ(d.x, -1);

  m = input::read_input_msg(R"({"t":"up","x":0,"y":0,"b":7})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<input::Up>(*m).b, 7);

  m = input::read_input_msg(R"({"t":"wheel","x":0,"y":0,"dy":-0.5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<input::Wheel>(*m).dx, 0);
  EXPECT_EQ(std::get<input::Wheel>(*m).dy, -0.5);

  m = input::read_input_msg(R"({"t":"key","code":"KeyA","down":false})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<input::Key>(*m).code, "KeyA");
  EXPECT_FALSE(std::get<input::Key>(*m).down);

  m = input::read_input_msg(R"({"t":"text","s":"a\u00e9\ud83d\ude00\n","del":4294967295})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<input::Text>(*m).s, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(std::get<input::Text>(*m).del, 4294967295u);

  m = input::read_input_msg(R"({"t":"text"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::get<input::Text>(*m).s.empty());
}

TEST(InputMsgReading, BrokenTextsAreRefused) {
  const char* bad[] = {
      "",
      "[]",
      R"({"t":"jump","x":0,"y":0})",
      R"({"t":"move","x":0})",                       // missing y
      R"({"t":"move","x":0,"x":1,"y":0})",           // duplicate key
      R"({"t":"move","x":0,"y":0,"z":1,"z":2})",     // duplicate unknown key
      R"({"t":"down","x":0,"y":0,"b":256})",
      R"({"t":"down","x":0,"y":0,"b":-1})",
      R"({"t":"down","x":0,"y":0,"b":1.0})",
      R"({"t":"down","x":0,"y":0,"b":1e0})",
      R"({"t":"down","x":0,"y":0})",
      R"({"t":"move","x":"0","y":0})",
      R"({"t":"move","x":0,"y":0} x)",               // trailing text
      R"({"t":"move","x":0,"y":0}{})",
      R"({"t":"move","x":01,"y":0})",
      R"({"t":"move","x":1e999,"y":0})",             // not finite
      R"({"t":"wheel","x":0,"y":0})",
      R"({"t":"wheel","x":0,"y":0,"dy":1,"dx":null})",
      R"({"t":"key","code":"KeyA"})",
      R"({"t":"key","code":"KeyA","down":1})",
      R"({"t":"key","code":5,"down":true})",
      R"({"t":"text","del":-1})",
      R"({"t":"text","del":4294967296})",
      R"({"t":"text","s":5})",
      "{\"t\":\"text\",\"s\":\"\xff\"}",              // not UTF-8
      "{\"t\":\"text\",\"s\":\"a\nb\"}",              // raw control character
      R"({"t":1})",
      R"({"t":"move","x":0,"y":0,})",
  };
  for (const char* t : bad) EXPECT_FALSE(input::read_input_msg(t)) << t;
}

// A viewer that sends a long paste in pieces may cut a surrogate pair in
// two: each half on its own is typed as U+FFFD, and the rest of the piece
// still is.
TEST(InputMsgReading, ALoneSurrogateIsReadAsAReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* text;
    std::string s;
  } cases[] = {
      {R"({"t":"text","s":"a\ud83dzz"})", "a" + fffd + "zz"},
      {R"({"t":"text","s":"\ud800"})", fffd},
      {R"({"t":"text","s":"\udc00x"})", fffd + "x"},
      {R"({"t":"text","s":"\ude00b","del":1})", fffd + "b"},  // the second piece of a cut pair
  };
  for (const auto& c : cases) {
    auto m = input::read_input_msg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(std::get<input::Text>(*m).s, c.s) << c.text;
  }
}

TEST(InputMsgReading, NestingAndSizeAreBounded) {
  std::string deep = R"({"t":"move","x":0,"y":0,"n":)" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_FALSE(input::read_input_msg(deep));
  std::string ok = R"({"t":"move","x":0,"y":0,"n":)" + std::string(10, '[') + std::string(10, ']') + "}";
  EXPECT_TRUE(input::read_input_msg(ok));
  std::string big = R"({"t":"text","s":")" + std::string(3000, 'a') + "\"}";
  EXPECT_FALSE(input::read_input_msg(big));
}

// Random damage to valid texts: the reader never crashes, and whatever it
// accepts reads the same way twice.
TEST(InputMsgReading, MutatedTextsNeverBreakTheReader) {
  const std::string seeds[] = {
      R"({"t":"move","x":0.5,"y":0.25})",
      R"({"t":"down","x":1,"y":0,"b":2})",
      R"({"t":"wheel","x":0,"y":0,"dy":-1.5e0,"dx":3})",
      R"({"t":"key","code":"ArrowLeft","down":true})",
      R"({"t":"text","del":3,"s":"h\u00e9llo\ud83d\ude00"})",
  };
  std::mt19937 rng(20261226);
  const char alphabet[] = "{}[]\":,.-+eE0123456789tfnulrsx\\ \x80\xff";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5); ++i) {
    std::string t = seeds[rng() % std::size(seeds)];
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: t.insert(t.begin() + at, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: t.erase(at, 1 + rng() % 3); break;
        case 3: t.insert(at, t.substr(at, rng() % 16)); break;
      }
    }
    auto a = input::read_input_msg(t);
    auto b = input::read_input_msg(t);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->index(), b->index());
    }
  }
}

TEST(KeyNames, TheTable) {
  struct Case {
    const char* name;
    int vk;  // -1: refused
    bool ext;
  } cases[] = {
      {"KeyA", 65, false},      {"KeyZ", 90, false},         {"Keya", -1, false},       {"KEYA", -1, false},
      {"Key1", -1, false},      {"Digit0", 48, false},       {"Digit9", 57, false},     {"Digit", -1, false},
      {"Digit10", -1, false},   {"F1", 112, false},          {"F24", 135, false},       {"F05", 116, false},
      {"F+5", 116, false},      {"F0", -1, false},           {"F25", -1, false},        {"F", -1, false},
      {"F+", -1, false},        {"F-", -1, false},           {"Fx", -1, false},         {"F65536", -1, false},
      {"NumpadEnter", 13, true}, {"Enter", 13, false},       {"ArrowUp", 38, true},     {"arrowup", -1, false},
      {"ControlRight", 163, true}, {"ControlLeft", 162, false}, {"MetaLeft", 91, false}, {"MetaRight", 92, false},
      {"AltRight", 165, true},  {"Delete", 46, true},        {"Quote", 222, false},     {"Backquote", 192, false},
      {"", -1, false},          {"CapsLock", -1, false},     {"Numpad1", -1, false},
  };
  for (const auto& c : cases) {
    auto r = input::key_code_to_vk(c.name);
    if (c.vk < 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->vk, c.vk) << c.name;
      EXPECT_EQ(r->extended, c.ext) << c.name;
    }
  }
}

TEST(PointerMapping, MonitorsLeftOfAndAboveThePrimary) {
  struct Case {
    input::Rect area;
    input::Screen vs;
    double x, y;
    int nx, ny;
  } cases[] = {
      {{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 0.5, 0.5, 49164, 32797},   // right-hand monitor
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0.5, 0.5, 32784, 32797},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 1, 65535, 65535},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.5, -0.2, 65535, 0},
      {{-1920, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 0, 0, 0, 0},          // left of the primary
      {{-1920, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 1, 1, 32758, 65535},
      {{0, -1080, 1920, 1080}, {0, -1080, 1920, 2160}, 0, 1, 0, 32752},      // above the primary
      {{0, 0, 1920, 1080}, {0, -1080, 1920, 2160}, 0, 0, 0, 32782},           // the primary below it
      {{0, 0, 1, 1}, {0, 0, 1, 1}, 0.7, 0.7, 0, 0},                           // degenerate sizes
  };
  for (const auto& c : cases) {
    auto [nx, ny] = input::map_pointer(c.area, c.vs, c.x, c.y);
    EXPECT_EQ(nx, c.nx) << c.area.left << "," << c.area.top << " " << c.x;
    EXPECT_EQ(ny, c.ny) << c.area.left << "," << c.area.top << " " << c.y;
  }
}

TEST(TextPieces, FortyEightCharactersWithPairsWhole) {
  auto p = input_lock::split_text(std::string(100, 'a'));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 48u);
  EXPECT_EQ(p[1].size(), 48u);
  EXPECT_EQ(p[2].size(), 4u);
  // A character above U+FFFF is one character and is never cut.
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string t = std::string(47, 'a') + emoji + "b";
  p = input_lock::split_text(t);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::string(47, 'a') + emoji);
  EXPECT_EQ(p[1], "b");
  EXPECT_TRUE(input_lock::split_text("").empty());
}

TEST(TypingEvents, WhichMessagesCount) {
  struct Case {
    const char* text;
    bool typing;
  } cases[] = {
      {R"({"t":"key","code":"KeyA","down":false})", false},
      {R"({"t":"key","code":"KeyA","down":true})", true},
      {R"({"t":"text","s":"a"})", true},
      {R"({ "t":"text"})", true},
      {R"({"x":0,"y":0,"b":0,"t":"down"})", true},
      {R"({"t":"wheel","x":0,"y":0,"dy":1})", true},
      {R"({"t":"move","x":0,"y":0})", false},
      {R"({"t":"up","x":0,"y":0,"b":0})", false},
  };
  for (const auto& c : cases) {
    auto m = input::read_input_msg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(typing::is_typing_event(*m), c.typing) << c.text;
  }
}

}  // namespace
