// The executor's own input ops and the routing of every op name: exact
// replies (sorted, compact), the input jobs they start and the log lines.
#include "tests/agent/rig.hpp"

namespace vellact_test {
namespace {

const std::string AT = "1800000000000";
const std::string STATUS = R"({"at":1800000000000,"h":48,"id":"c1","image":null,"link":"direct","ok":true,"px":-100,"py":-100,"type":"vell","w":64})";

TEST_F(Rig, InputOpsAnswerExactRepliesAndStartTheRightJob) {
  struct Case {
    const char* call;
    std::string reply;
    std::vector<std::string> jobs;
    std::vector<std::string> log;
  } cases[] = {
      {R"({"type":"click","id":"c1"})", STATUS, {"click here b0 n1"}, {"Quillmere: click"}},
      {R"({"type":"click","id":"c1","x":0,"y":1,"button":"right","double":true})", STATUS, {"click 0,1 b2 n2"}, {"Quillmere: click"}},
      {R"({"type":"click","id":"c1","x":0.5})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"click","id":"c1","button":"Right"})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"click","id":"c1","button":2,"double":"yes"})", STATUS, {"click here b0 n1"}, {"Quillmere: click"}},
      {R"({"type":"place","id":"c1","x":0.25,"y":0.75})", STATUS, {"move 0.25,0.75"}, {"Quillmere: move"}},
      {R"({"type":"place","id":"c1"})", STATUS, {"move nan,nan"}, {"Quillmere: move"}},
      {R"({"type":"type","id":"c1","text":"héllo"})", R"({"at":)" + AT + R"(,"id":"c1","ok":true,"type":"vell","typed":5})", {"type héllo"}, {"Quillmere: type"}},
      {R"({"type":"type","id":"c1","text":"","enter":true})", R"({"at":)" + AT + R"(,"id":"c1","ok":true,"type":"vell","typed":0})", {"type  +enter"}, {"Quillmere: type"}},
      {R"({"type":"type","id":"c1","text":""})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"key","id":"c1","key":"  ctrl+shift+t  "})", R"({"at":)" + AT + R"(,"id":"c1","ok":true,"type":"vell"})", {"key ctrl+shift+t"}, {"Quillmere: key"}},
      {R"({"type":"key","id":"c1","key":"   "})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"key","id":7,"key":"a"})", R"({"at":)" + AT + R"(,"id":"","ok":true,"type":"vell"})", {"key a"}, {"Quillmere: key"}},
      {R"({"type":"scroll","id":"c1"})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"status","id":"c1"})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":5,"id":"c1"})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
      {R"([1,2])", R"({"id":"","ok":false,"type":"vell"})", {}, {}},
      {R"({"type":"help","id":"c1","x":1})", R"({"id":"c1","ok":true,"type":"vell"})", {}, {}},
      {R"({"type":"Help","id":"c1"})", R"({"id":"c1","ok":false,"type":"vell"})", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(json::parse(c.call)), c.reply) << c.call;
    EXPECT_EQ(taken_calls(), c.jobs) << c.call;
    EXPECT_EQ(taken_logs(), c.log) << c.call;
  }
}

TEST_F(Rig, LengthLimitsCountCharactersNotBytes) {
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xe2\x82\xac";  // three bytes each
  EXPECT_EQ(run_json({{"type", "type"}, {"id", "t"}, {"text", wide}})["typed"], 500);
  EXPECT_EQ(run(json{{"type", "type"}, {"id", "t"}, {"text", std::string(501, 'a')}}), R"({"id":"t","ok":false,"type":"vell"})");
  EXPECT_TRUE(run_json({{"type", "key"}, {"id", "k"}, {"key", std::string(32, 'a')}})["ok"]);
  EXPECT_EQ(run(json{{"type", "key"}, {"id", "k"}, {"key", std::string(33, 'a')}}), R"({"id":"k","ok":false,"type":"vell"})");
}

TEST_F(Rig, EveryRefusalCodeHasItsSentence) {
  struct Case {
    AgentInputOutcome code;
    const char* err;
  } cases[] = {
      {AgentInputOutcome::Refused, "That action did not land."},
      {AgentInputOutcome::Busy, "The pointer is in use. Try again."},
      {AgentInputOutcome::PersonActive, "A person is using the computer. The lock was released."},
      {AgentInputOutcome::Expired, "The input lock lasted 2 seconds. Send the rest in another call."},
      {AgentInputOutcome::NoWatch, "The user-input watch is not running. Agent mouse and keyboard stay off."},
  };
  for (const char* op : {"place", "click", "type", "key"}) {
    for (const auto& c : cases) {
      script = {c.code};
      json call{{"type", op}, {"id", "r"}, {"x", 0.5}, {"y", 0.5}, {"text", "hi"}, {"key", "enter"}};
      EXPECT_EQ(run(call), std::string(R"({"err":")") + c.err + R"(","id":"r","ok":false,"type":"vell"})") << op;
    }
  }
}

TEST_F(Rig, AJobThatFailsGetsTheBareRefusal) {
  auto n = vellact::neighbours();
  n.key = [](std::string_view) -> AgentInputOutcome { throw std::runtime_error("gone"); };
  vellact::install(n);
  EXPECT_EQ(run(json{{"type", "key"}, {"id", "x"}, {"key", "a"}}), R"({"id":"x","ok":false,"type":"vell"})");
}

TEST_F(Rig, DispatcherOpsAlwaysAnswerAndOtherNamesDoNot) {
  json call{{"id", "d"}};
  for (const char* op : {"ui", "ocr", "win", "wait", "clip", "help", "snap", "batch", "uiset", "uiclick", "uifocus", "windows"}) {
    auto reply = rt->block_on(vellact::dispatch("d", op, call));
    ASSERT_TRUE(reply) << op;
    EXPECT_EQ(json::parse(*reply)["id"], "d") << op;
  }
  for (const char* op : {"UI", "help ", "status", "moves1", "place", "", "windowz"})
    EXPECT_FALSE(rt->block_on(vellact::dispatch("d", op, call))) << op;
}

TEST(ReplyForms, KeysComeOutSortedAndTheEnvelopeWins) {
  EXPECT_EQ(vellact::ok_reply("i", json{{"zeta", 1}, {"id", "x"}, {"ok", false}, {"type", "t"}, {"alpha", 2}}),
            R"({"alpha":2,"id":"i","ok":true,"type":"vell","zeta":1})");
  EXPECT_EQ(vellact::err_reply("i", "No."), R"({"err":"No.","id":"i","ok":false,"type":"vell"})");
}

TEST(Numbers, SignedAndUnsignedReadersKeepTheirRanges) {
  EXPECT_EQ(vellact::read_unsigned("+7"), 7u);
  EXPECT_EQ(vellact::read_unsigned("007"), 7u);
  EXPECT_EQ(vellact::read_unsigned("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 7", "7.0", "18446744073709551616", "1e3"})
    EXPECT_FALSE(vellact::read_unsigned(bad)) << bad;
  EXPECT_EQ(vellact::read_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(vellact::read_signed("+123"), 123);
  for (const char* bad : {"-", "+", "9223372036854775808", "12a", "--1", "+-1"}) EXPECT_FALSE(vellact::read_signed(bad)) << bad;
}

}  // namespace
}  // namespace vellact_test
