// Screen pictures and snapshots: regions, cropping, the arrows, the size
// rule, the grid and token, change areas, and snapshots through the
// dispatcher against the capture stand-in's desktop.
#include <chrono>
#include <cstdio>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "tests/agent/rig.hpp"

namespace vellact_test {
namespace {

using snapopt::ScreenRegion;

// Width and height from a JPEG's start-of-frame marker.
std::optional<std::pair<int, int>> jpeg_size(const std::vector<std::uint8_t>& j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < j.size()) {
    if (j[i] != 0xFF) return std::nullopt;
    std::uint8_t m = j[i + 1];
    std::size_t len = (j[i + 2] << 8) | j[i + 3];
    if (m >= 0xC0 && m <= 0xC3) return std::pair{(j[i + 7] << 8) | j[i + 8], (j[i + 5] << 8) | j[i + 6]};
    i += 2 + len;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> unbase64(const std::string& s) { return qm::base64_decode(s).value_or(qm::Bytes{}); }

TEST(Regions, ParseAndPlaceFollowTheirRules) {
  const std::string FORM = "r must be x,y,w,h as fractions from 0 to 1, like r=0.1,0.2,0.5,0.3.";
  const std::string OUT = "r is outside the screen. Use fractions from 0 to 1 that fit, like r=0,0,1,1.";
  struct Case {
    const char* text;
    std::string err;  // empty: accepted
  } cases[] = {
      {" 0, 0 ,1,1 ", ""}, {"0.5,0.5,0.5005,0.5", ""}, {"0.5,0.5,0.6,0.5", OUT}, {"0,,1,1", FORM},
      {"0,0,1,1,1", FORM}, {"0,0,1", FORM},           {"1e-1,0,.5,0.5", ""},     {"inf,0,1,1", FORM},
      {"0x1,0,1,1", FORM}, {"-0.1,0,0.5,0.5", OUT},   {"0,0,0,1", OUT},           {"1,0,0.001,1", ""},
  };
  for (const auto& c : cases) {
    auto r = vellact::parse_region(c.text);
    if (c.err.empty()) EXPECT_TRUE(std::holds_alternative<ScreenRegion>(r)) << c.text;
    else if (auto* e = std::get_if<std::string>(&r)) EXPECT_EQ(*e, c.err) << c.text;
    else ADD_FAILURE() << c.text;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(vellact::parse_region("  ")));
  // A caller's million-digit number is refused at once, not read digit by digit
  // by a runtime whose strtod takes the square of the digits' time.
  std::string long_number = "0." + std::string(1'000'000, '1') + ",0,0.5,0.5";
  auto started = std::chrono::steady_clock::now();
  auto r = vellact::parse_region(long_number);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), FORM);

  auto placed = snapopt::check_region(1920, 1080, {0.5, 0.5, 0.25, 0.25});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, 960u);
  EXPECT_EQ(placed->y, 540u);
  EXPECT_EQ(placed->width, 480u);
  EXPECT_EQ(placed->height, 270u);
  EXPECT_EQ(snapopt::check_region(1920, 1080, {1, 0, 0.001, 1}).error().text, OUT);
  EXPECT_EQ(snapopt::check_region(1920, 1080, {0, 0, 0.0005, 1}).error().text,
            "r is too small. Use a region at least a few pixels on each side.");
  auto edge = snapopt::check_region(100, 100, {0.9, 0.9, 0.5, 0.5});  // cut at the edge
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->width, 10u);
}

TEST(Pictures, CropCopiesRowsAndArrowsKeepTheirShape) {
  std::vector<std::uint8_t> pic(4 * 3 * 4);
  for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = std::uint8_t(i);
  auto part = snapopt::crop(pic, 4, {1, 1, 2, 2});
  ASSERT_EQ(part.size(), 16u);
  EXPECT_EQ(part[0], 20);   // row 1, column 1
  EXPECT_EQ(part[8], 36);   // row 2, column 1
  auto beyond = snapopt::crop(pic, 4, {0, 2, 4, 2});  // the second row is past the end
  EXPECT_EQ(beyond[0], 32);
  EXPECT_EQ(beyond[16], 0);

  std::vector<std::uint8_t> img(20 * 20 * 4, 7);
  snapopt::draw_arrow(img, 20, 20, 0, 0, {1, 2, 3});
  auto px = [&](int x, int y) { return &img[(y * 20 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[0], 0);    // the tip is outline
  EXPECT_EQ(px(1, 2)[0], 0);    // row 2: two pixels, both outline
  EXPECT_EQ(px(1, 4)[0], 1);    // row 4: the middle one is fill
  EXPECT_EQ(px(1, 4)[3], 255);
  EXPECT_EQ(px(6, 12)[0], 0);   // row 12 ends at 6
  EXPECT_EQ(px(7, 12)[0], 7);
  EXPECT_EQ(px(3, 13)[0], 0);   // the last row is all outline
  EXPECT_EQ(px(0, 14)[0], 7);
  std::vector<std::uint8_t> small(4 * 4 * 4, 7);
  snapopt::draw_arrow(small, 4, 4, -2, 3, {1, 2, 3});  // mostly outside: no write past the picture
  EXPECT_EQ(small[(3 * 4 + 0) * 4], 7);  // row 0 of the arrow is at x = -2
}

TEST_F(Rig, AgentCursorsArePaintedAtTheirFractionsInTheirColours) {
  // One cursor of each colour number (9 is 1 again) in a row, one at the
  // middle and one at x = 1, just outside.
  auto n = vellact::neighbours();
  n.agent_cursors = [] {
    std::vector<vellact::AgentCursor> c;
    for (std::uint8_t i = 0; i < 8; ++i) c.push_back({(i + 1) / 16.0, 0.25, i == 1 ? std::uint8_t(9) : i});
    c.push_back({1.0, 0.0, 0});
    c.push_back({0.5, 0.5, 2});
    return c;
  };
  vellact::install(n);
  std::vector<std::uint8_t> img(1920 * 1080 * 4, 0);
  snapopt::draw_agent_cursors(img, 1920, 1080);
  auto at = [&](int x, int y) {
    const auto* p = &img[(std::size_t(y) * 1920 + x) * 4];
    return std::vector<int>(p, p + 4);
  };
  // Red, green, blue of each colour; the picture holds blue, green, red, 255.
  const int table[8][3] = {{91, 141, 239}, {76, 201, 138}, {240, 196, 74}, {224, 90, 106},
                           {61, 184, 224}, {224, 138, 74}, {192, 106, 192}, {244, 246, 251}};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(at(120 * (i + 1) + 1, 274), (std::vector<int>{table[i][2], table[i][1], table[i][0], 255})) << i;
  EXPECT_EQ(at(960, 540), (std::vector<int>{0, 0, 0, 255}));  // the tip is outline
  EXPECT_EQ(at(961, 544), (std::vector<int>{74, 196, 240, 255}));
  EXPECT_EQ(at(1919, 0)[3], 0);  // x = 1 is just outside
}

TEST(Pictures, JpegKeepsItsSizeAndRefusesTooWide) {
  std::vector<std::uint8_t> img(320 * 240 * 4, 128);
  auto j = snapopt::encode_jpeg(img, 320, 240, 40);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ(jpeg_size(*j), (std::pair{320, 240}));
  EXPECT_EQ(snapopt::encode_jpeg(img, 7681, 1, 40).error().text, "picture is too large");
  EXPECT_EQ(snapopt::encode_jpeg(img, 320, 241, 40).error().text, "picture was incomplete");
}

TEST(Snapshots, SizeRuleAndOptions) {
  struct Case {
    std::uint32_t w, h;
    json params;
    std::pair<std::uint32_t, std::uint32_t> want;
  } cases[] = {
      {1919, 1079, json{{"w", 1280}}, {1280, 718}},
      {3840, 2160, json{{"full", true}}, {3840, 2160}},
      {1920, 1080, json{{"w", 100}}, {160, 90}},
      {1920, 1080, json{{"w", 5000}}, {1280, 720}},
      {300, 200, json{{"w", 640}}, {300, 200}},        // never enlarged
      {1000, 9000, json{{"full", true}}, {480, 4320}}, // height cap
      {1920, 1080, json{{"w", 640.0}}, {640, 360}},    // a float w counts as absent
      {1, 1, json::object(), {2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(snapopt::snapshot_size(c.w, c.h, vellact::snap_options(c.params)), c.want) << c.params;
  auto o = vellact::snap_options(json{{"q", 0}, {"gray", 1}, {"r", "0,0,0.5,0.5"}, {"since", 5}});
  EXPECT_EQ(o.q, 1);
  EXPECT_TRUE(o.gray);
  ASSERT_TRUE(o.region);
  EXPECT_EQ(o.since, "");
  EXPECT_EQ(vellact::snap_options(json{{"q", 300}, {"gray", 2}}).q, 100);
  EXPECT_FALSE(vellact::snap_options(json{{"gray", 2}}).gray);
  EXPECT_FALSE(vellact::snap_options(json{{"r", "bad"}}).region);
  EXPECT_TRUE(vellact::check_since("0123456789ABCDEF"));
  EXPECT_FALSE(vellact::check_since("0123456789abcde"));
  EXPECT_FALSE(vellact::check_since("0123456789abcdeg"));
}

TEST(Snapshots, GridTokenAndChangedAreas) {
  auto pic = solid(32, 18, 0, 0, 0).bgra;
  for (std::size_t i = 0; i < pic.size(); i += 4) pic[i + 1] = 200;  // green: (5 x 200) >> 3 = 125
  auto grid = snapopt::change_grid(pic, 32, 18);
  EXPECT_EQ(grid[0], 125);
  EXPECT_EQ(grid[143], 125);
  EXPECT_EQ(snapopt::change_grid(pic, 32, 19)[0], 0);  // a short buffer gives zeros
  auto tok = snapopt::grid_token(grid, std::nullopt);
  EXPECT_EQ(tok.size(), 16u);
  EXPECT_TRUE(qm::is_hex(tok));
  EXPECT_NE(tok, snapopt::grid_token(grid, ScreenRegion{0.1, 0.2, 0.5, 0.3}));

  snapopt::ChangeGrid before{}, now{};
  now[0] = 19;     // changed
  now[1] = 18;     // not
  now[16 + 3] = 40;
  now[16 + 4] = 40;
  auto cells = snapopt::changed_cells(before, now);
  auto areas = snapopt::changed_areas(cells, std::nullopt);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(vellact::box_json(areas[1]).dump(), R"({"h":0.111,"w":0.125,"x":0.188,"y":0.111})");
  std::array<std::uint8_t, 144> many{};
  for (int j = 0; j < 9; ++j) many[j * 16 + (j % 3) * 2] = 1;  // nine runs
  auto one = snapopt::changed_areas(many, ScreenRegion{0.5, 0, 0.5, 1});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(vellact::box_json(one[0]).dump(), R"({"h":1,"w":0.156,"x":0.5,"y":0})");
}

TEST_F(Rig, SecondSnapshotAfterAChangeSendsOnlyTheChangedArea) {
  one_screen(64, 48, solid(64, 48, 10, 20, 30));
  auto first = run_json({{"type", "snap"}, {"id", "s1"}, {"w", 160}});
  ASSERT_TRUE(first["ok"]) << first;
  EXPECT_EQ(first["chg"], json::array());
  EXPECT_EQ(first["box"].dump(), R"({"h":1,"w":1,"x":0,"y":0})");  // as it was written
  EXPECT_EQ(first["link"], "direct");
  EXPECT_EQ(jpeg_size(unbase64(first["image"])), (std::pair{64, 48}));
  EXPECT_EQ(first["iw"], 64);

  auto same = run(json{{"type", "snap"}, {"id", "s2"}, {"since", first["tok"]}});
  EXPECT_EQ(same, R"({"id":"s2","ok":true,"same":true,"tok":")" + first["tok"].get<std::string>() + R"(","type":"vell"})");

  auto changed = solid(64, 48, 10, 20, 30);
  for (int y = 0; y < 5; ++y)
    for (int x = 60; x < 64; ++x) changed.bgra[(y * 64 + x) * 4 + 1] = 255;  // top-right cell
  one_screen(64, 48, changed);
  auto second = run_json({{"type", "snap"}, {"id", "s3"}, {"since", first["tok"]}});
  ASSERT_TRUE(second["ok"]) << second;
  ASSERT_EQ(second["chg"].size(), 1u);
  EXPECT_EQ(second["chg"][0], json::parse(R"({"h":0.111,"w":0.063,"x":0.938,"y":0.0})"));
  EXPECT_EQ(second["iw"], 4);  // one cell of 4 x 5 pixels, made even
  EXPECT_EQ(second["ih"], 4);

  // A since in capitals passes the check but never matches: a whole picture.
  std::string upper = second["tok"];
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto whole = run_json({{"type", "snap"}, {"id", "s4"}, {"since", upper}});
  EXPECT_EQ(whole["chg"], json::array());
  EXPECT_EQ(whole["iw"], 64);
}

TEST_F(Rig, SnapRefusalsAndFailures) {
  const std::string SINCE(vellact::SINCE_TEXT);
  EXPECT_EQ(run_json({{"type", "snap"}, {"id", "a"}, {"since", "123"}})["err"], SINCE);
  EXPECT_EQ(taken_logs(), (std::vector<std::string>{"Quillmere: snap"}));  // written before the check
  EXPECT_EQ(run_json({{"type", "snap"}, {"id", "a"}, {"r", "0,0,2,1"}})["err"],
            "r is outside the screen. Use fractions from 0 to 1 that fit, like r=0,0,1,1.");
  auto reg = run_json({{"type", "snap"}, {"id", "a"}, {"r", "0.5,0.5,0.5,0.5"}, {"gray", true}});
  EXPECT_EQ(reg["gray"], 1);
  EXPECT_EQ(reg["box"], json::parse(R"({"h":0.5,"w":0.5,"x":0.5,"y":0.5})"));
  EXPECT_EQ(reg["iw"], 32);
  pc::standin::set_displays({});
  EXPECT_EQ(run_json({{"type", "snap"}, {"id", "a"}})["err"], "No screen was found.");
  one_screen(64, 48, solid(64, 48, 1, 2, 3));
  pc::standin::set_gdi_failure("the screen did not answer");
  EXPECT_EQ(run_json({{"type", "snap"}, {"id", "a"}})["err"], "The screen did not answer.");
}

}  // namespace
}  // namespace vellact_test
