// The door's body reader on its own: types and ranges, and a seeded
// mutation run over texts from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "src/door/body.hpp"

namespace {

using door::FieldKind;
using door::FieldSpec;

constexpr FieldSpec CLICK[] = {{"x", FieldKind::number, true},
                               {"y", FieldKind::number, true},
                               {"button", FieldKind::byte, false},
                               {"agent", FieldKind::text, false},
                               {"secret", FieldKind::text, false}};

TEST(Body, TypesAndRanges) {
  struct Case {
    const char* body;
    unsigned status;  // 0: read
  } cases[] = {
      {R"({"x":0,"y":1})", 0},
      {R"({"x":1e-3,"y":-5,"button":255})", 0},
      {R"({"x":0,"y":0,"button":256})", 422},
      {R"({"x":0,"y":0,"button":1.0})", 422},
      {R"({"x":0,"y":0,"button":1e1})", 422},
      {R"({"x":0,"y":0,"button":true})", 422},
      {R"({"x":true,"y":0})", 422},
      {R"({"x":null,"y":0})", 422},
      {R"({"x":0})", 422},
      {R"({"x":0,"y":0,"agent":7})", 422},
      {R"({"x":0,"y":0,"x":0})", 422},
      {R"([0,0])", 0},
      {R"([0,0,2,"a","s"])", 0},
      {R"([0])", 422},
      {R"([0,0,0,"a","s",1])", 422},
      {R"(17)", 422},
      {R"({"x":0,"y":0}{})", 400},
      {R"({"x":0,"y":0,})", 400},
      {"{\"x\":0,\"y\":0,\"agent\":\"\xff\"}", 400},
      {" \n{\"x\":0,\"y\":0}\r\n\t", 0},
  };
  for (const auto& c : cases) {
    auto r = door::read_body("application/json", c.body, CLICK);
    if (c.status == 0) EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text;
    else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().status, c.status) << c.body << ": " << r.error().text;
    }
  }
  auto r = door::read_body("application/json", R"([0.25,1,2,"ag"])", CLICK);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].number, 0.25);
  EXPECT_EQ((*r)[2].byte, 2);
  EXPECT_EQ((*r)[3].text, "ag");
  EXPECT_FALSE((*r)[4].present);
}

// Texts from outside, mutated from good bodies: every one is read or refused
// with one of the door's answers, quickly, and nothing breaks.
TEST(Body, SeededMutations) {
  const std::string seeds[] = {
      R"({"x":0.5,"y":0.25,"button":1,"agent":"0123456789abcdef","secret":"fedcba9876543210"})",
      R"([0.5,0.5,0,"a\u00e9\ud83d\ude00","s"])",
      R"({"x":1,"y":0,"extra":{"deep":[1,2,{"a":null}]},"agent":"a"})",
  };
  const char pieces[] = "{}[]\",:0123456789.eE+-\\ u\xc3\xa9\xff\x00tfn";
  std::mt19937 rng(20261226);
  const auto t0 = std::chrono::steady_clock::now();
  unsigned read = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % 3];
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = pieces[rng() % (sizeof pieces - 1)]; break;
        case 1: s.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]); break;
        case 2: s.erase(at, 1 + rng() % 4); break;
        case 3: s.insert(at, s.substr(at, rng() % 16)); break;
      }
    }
    auto r = door::read_body("application/json", s, CLICK);
    if (r) ++read;
    else {
      ++refused;
      ASSERT_TRUE(r.error().status == 400 || r.error().status == 422) << s;
    }
  }
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
  // Nesting and size bounds.
  EXPECT_EQ(door::read_body("application/json", std::string(200000, '['), CLICK).error().status, 400u);
  EXPECT_EQ(door::read_body("application/json", std::string(door::MAX_BODY + 1, ' '), CLICK).error().status, 413u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
