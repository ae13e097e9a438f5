#include <gtest/gtest.h>

#include "src/services/viewer/window_requests.hpp"

using namespace std::chrono_literals;
using services::WinOp;

namespace {
std::string win(std::string rest) { return R"({"t":"win",)" + rest + "}"; }
}  // namespace

TEST(WindowRequests, Parsing) {
  struct Case {
    std::string text;
    int kind;  // 0 not one, 1 error, 2 request
    std::uint32_t seq = 0;
    std::string why = "";
    std::int64_t id = 0;
    WinOp op = WinOp::focus;
  } cases[] = {
      {win(R"("seq":4,"id":1234,"op":"min")"), 2, 4, "", 1234, WinOp::min},
      {win(R"("seq":4,"id":"1234","op":"max")"), 2, 4, "", 1234, WinOp::max},
      {win(R"("id":"-77","op":"close")"), 2, 0, "", -77, WinOp::close},
      {win(R"("id":-9223372036854775808,"op":"restore")"), 2, 0, "", INT64_MIN, WinOp::restore},
      {win(R"("seq":99999999999,"id":9223372036854775807,"op":"focus")"), 2, 4294967295u, "", INT64_MAX, WinOp::focus},
      {win(R"("seq":1,"id":9223372036854775808,"op":"focus")"), 1, 1, "gone"},
      {win(R"("seq":1,"id":0,"op":"focus")"), 1, 1, "gone"},
      {win(R"("seq":1,"id":1.5,"op":"focus")"), 1, 1, "gone"},
      {win(R"("seq":1,"id":"12a","op":"focus")"), 1, 1, "gone"},
      {win(R"("seq":1,"op":"focus")"), 1, 1, "gone"},
      {win(R"("seq":2,"id":5,"op":"shake")"), 1, 2, "bad"},
      {win(R"("seq":2,"id":5,"op":"snap","snap":"up")"), 1, 2, "bad"},
      {win(R"("seq":2,"id":5,"op":"snap","snap":"right")"), 2, 2, "", 5, WinOp::snap},
      {win(R"("seq":2,"id":5,"op":"move","x":-7680,"y":4320,"w":64,"h":4320)"), 2, 2, "", 5, WinOp::move},
      {win(R"("seq":2,"id":5,"op":"move","x":10.0,"y":0,"w":640,"h":480)"), 2, 2, "", 5, WinOp::move},
      {win(R"("seq":2,"id":5,"op":"move","x":10.5,"y":0,"w":640,"h":480)"), 1, 2, "bad"},
      {win(R"("seq":2,"id":5,"op":"move","x":0,"y":0,"w":63,"h":480)"), 1, 2, "bad"},
      {win(R"("seq":2,"id":5,"op":"move","x":7681,"y":0,"w":640,"h":480)"), 1, 2, "bad"},
      {win(R"("seq":2,"id":5,"op":"move","x":0,"y":0,"w":640)"), 1, 2, "bad"},
      {R"({"t":"win","seq":3,)", 1, 0, "bad"},
      {R"({"t": "win","id":5,"op":"min"})", 0},  // a blank inside the first 11 bytes
      {R"({"t":"winx","id":5})", 0},
      {R"({"t":"win"})", 0},
  };
  for (const auto& c : cases) {
    auto p = services::parse_window_request(c.text);
    ASSERT_EQ(static_cast<int>(p.index()), c.kind) << c.text;
    if (auto* e = std::get_if<services::WinParseError>(&p)) {
      EXPECT_EQ(e->seq, c.seq) << c.text;
      EXPECT_EQ(e->why, c.why) << c.text;
    }
    if (auto* r = std::get_if<services::WinRequest>(&p)) {
      EXPECT_EQ(r->seq, c.seq) << c.text;
      EXPECT_EQ(r->id, c.id) << c.text;
      EXPECT_EQ(r->op, c.op) << c.text;
    }
  }
  auto m = std::get<services::WinRequest>(services::parse_window_request(win(R"("id":5,"op":"move","x":-10,"y":20,"w":640,"h":480)")));
  EXPECT_EQ(std::tuple(m.x, m.y, m.w, m.h), std::tuple(-10, 20, 640, 480));
}

TEST(WindowRequests, AdmissionFivePerSecondAndOneClosePerTwoSeconds) {
  services::WindowRateRecord r;
  services::Mono t0{std::chrono::seconds(50)};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(services::admit_window_request(r, false, t0 + i * 100ms)) << i;
  EXPECT_FALSE(services::admit_window_request(r, false, t0 + 999ms));
  EXPECT_TRUE(services::admit_window_request(r, false, t0 + 1000ms));  // the oldest is a second old
  EXPECT_FALSE(services::admit_window_request(r, false, t0 + 1050ms));

  services::WindowRateRecord c;
  EXPECT_TRUE(services::admit_window_request(c, true, t0));
  EXPECT_FALSE(services::admit_window_request(c, true, t0 + 1500ms));
  EXPECT_TRUE(services::admit_window_request(c, false, t0 + 1500ms));
  EXPECT_TRUE(services::admit_window_request(c, true, t0 + 2s));
  // A refused close is not recorded; a close is refused while the queue is full.
  services::WindowRateRecord f;
  for (int i = 0; i < 5; ++i) services::admit_window_request(f, false, t0);
  EXPECT_FALSE(services::admit_window_request(f, true, t0 + 10ms));
  EXPECT_FALSE(f.last_close);
}

TEST(WindowRequests, Answers) {
  EXPECT_EQ(services::winr_ok(7), R"({"t":"winr","seq":7,"ok":true})");
  EXPECT_EQ(services::winr_refused(8, "offscreen"), R"({"t":"winr","seq":8,"ok":false,"why":"offscreen"})");
}
