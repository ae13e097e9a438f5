#include <gtest/gtest.h>

#include "src/services/viewer/requests.hpp"

using namespace std::chrono_literals;

TEST(ViewerStats, TheLineAndItsNumbers) {
  std::uint64_t last = services::kNever;
  auto r = services::log_viewer_stats(
      R"({"t":"vstat","rx":120,"dec":119.5,"drop":-0.0,"lost":-1,"jb":12.5,"rtt":1e9,"fps":"30","path":"relay"})", last, 500);
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.line);
  EXPECT_EQ(*r.line,
            "Quillmere viewer, last 5 s: frames received 120, decoded 120, dropped 0, packets lost unknown, "
            "jitter buffer 13 ms, RTT unknown, unknown fps shown, relay");
  EXPECT_EQ(last, 500u);
  last = services::kNever;
  r = services::log_viewer_stats(R"({"t":"vstat","rtt":999999999.4})", last, 0);
  EXPECT_EQ(*r.line,
            "Quillmere viewer, last 5 s: frames received unknown, decoded unknown, dropped unknown, packets lost "
            "unknown, jitter buffer unknown, RTT 999999999 ms, unknown fps shown, path unknown");
  // A number too large for a double is a number that is not known; the rest
  // of the message still counts. A string holding one is left alone.
  last = services::kNever;
  r = services::log_viewer_stats(R"({"t":"vstat","rx":1e400,"dec":-1E+999,"drop":2,"path":"1e400","jb":1e-400})", last, 0);
  ASSERT_TRUE(r.line);
  EXPECT_EQ(*r.line,
            "Quillmere viewer, last 5 s: frames received unknown, decoded unknown, dropped 2, packets lost "
            "unknown, jitter buffer 0 ms, RTT unknown, unknown fps shown, path unknown");
  // What is not JSON stays so: a leading zero, a bare sign.
  for (const char* t : {R"({"t":"vstat","rx":01e400})", R"({"t":"vstat","rx":-})"}) {
    last = services::kNever;
    EXPECT_FALSE(services::log_viewer_stats(t, last, 0).line) << t;
  }
}

TEST(ViewerStats, AtMostOneLineEvery4Seconds) {
  std::uint64_t last = services::kNever;
  const char* msg = R"({"t":"vstat","rx":1})";
  EXPECT_TRUE(services::log_viewer_stats(msg, last, 1000).line);
  auto r = services::log_viewer_stats(msg, last, 4999);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.line);
  EXPECT_TRUE(services::log_viewer_stats(msg, last, 5000).line);
  EXPECT_FALSE(services::log_viewer_stats(msg, last, 10).line);  // a clock behind the cell counts as no time
  // Not recognised at all: a blank first, another first key, too short.
  for (const char* t : {R"( {"t":"vstat"})", R"({"rx":1,"t":"vstat"})", R"({"t":"vsta"})"})
    EXPECT_FALSE(services::log_viewer_stats(t, last, 100000).handled) << t;
  // Recognised, but not an object of that kind: handled without a line.
  auto bad = services::log_viewer_stats(R"({"t":"vstat",)", last, 100000);
  EXPECT_TRUE(bad.handled);
  EXPECT_FALSE(bad.line);
}

TEST(SmallRequests, Recognisers) {
  EXPECT_TRUE(services::is_mon_request(R"({"t":"mon"})"));
  EXPECT_FALSE(services::is_mon_request(R"({"t":"mon2"})"));
  EXPECT_TRUE(services::is_keyframe_request(R"({"x":1,"t":"kf"})"));
  EXPECT_TRUE(services::is_loss_note(R"({"t":"loss","n":3})"));
  EXPECT_FALSE(services::is_loss_note("{"));
  EXPECT_EQ(services::parse_audio_request(R"({"t":"aud","on":true})"), 1);
  EXPECT_EQ(services::parse_audio_request(R"({"t":"aud","on":false})"), 0);
  EXPECT_EQ(services::parse_audio_request(R"({"t":"aud","on":1})"), 2);
  EXPECT_EQ(services::parse_audio_request(R"({"t":"q","on":true})"), 2);
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {R"({"t":"q","n":2,"fps":25})", std::pair{2, 30}},
      {R"({"t":"q","n":0,"fps":15})", std::pair{0, 15}},
      {R"({"t":"q","n":3,"fps":4294967356})", std::pair{3, 60}},  // low 32 bits are 60
      {R"({"t":"q","n":1,"fps":60.0})", std::pair{1, 30}},
      {R"({"t":"q","n":1})", std::pair{1, 30}},
      {R"({"t":"q","n":4,"fps":30})", std::nullopt},
      {R"({"t":"q","n":2.0})", std::nullopt},
      {R"({"t":"q","n":-1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = services::parse_quality_request(c.text);
    ASSERT_EQ(q.has_value(), c.want.has_value()) << c.text;
    if (q) {
      EXPECT_EQ(std::pair(int(q->level), int(q->fps)), *c.want) << c.text;
    }
  }
}

TEST(BusyNotices, ActiveDueAndText) {
  using M = services::Mono;
  M t0{std::chrono::seconds(100)};
  EXPECT_FALSE(services::other_viewer_active(0, std::nullopt, 2, t0));
  EXPECT_TRUE(services::other_viewer_active(1, t0, 2, t0 + 1499ms));
  EXPECT_FALSE(services::other_viewer_active(1, t0, 2, t0 + 1500ms));
  EXPECT_FALSE(services::other_viewer_active(2, t0, 2, t0 + 10ms));  // this session owns the input
  EXPECT_TRUE(services::other_viewer_active(1, t0 + 5s, 2, t0));    // an instant ahead of now counts

  std::optional<M> last;
  EXPECT_TRUE(services::busy_notice_due(last, t0));
  EXPECT_FALSE(services::busy_notice_due(last, t0 + 2999ms));
  EXPECT_EQ(*last, t0);
  EXPECT_TRUE(services::busy_notice_due(last, t0 + 3s));
  EXPECT_EQ(*last, t0 + 3s);

  EXPECT_EQ(services::busy_message("  Notes \"a\\b\"  "), R"({"t":"busy","title":"Notes \"a\\b\""})");
  std::string longt;
  for (int i = 0; i < 100; ++i) longt += "\u00e9";
  std::string want = R"({"t":"busy","title":")";
  for (int i = 0; i < 60; ++i) want += "\u00e9";
  EXPECT_EQ(services::busy_message(longt), want + "\"}");
  EXPECT_EQ(services::busy_message(""), R"({"t":"busy","title":""})");
}
