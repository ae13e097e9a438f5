// The dispatcher's own ops and the batch: parameter checks with their exact
// sentences, what reaches the window and clipboard slots, the batch rules
// and its run, and the wait loop on the hand-driven clock.
#include "tests/agent/rig.hpp"

namespace vellact_test {
namespace {

std::string err(const json& reply) { return reply.contains("err") ? reply["err"].get<std::string>() : std::string("<ok>"); }

TEST_F(Rig, WinChecksItsParametersInOrder) {
  const std::string ACTION =
      "win action must be focus, min, max, restore, or move. There is no launch action. Allow programs stays off unless "
      "it is turned on at http://127.0.0.1:18740.";
  const std::string RANGE =
      "move needs x, y, w, h in pixels of the first screen. w and h are 16 to 7680. Example: "
      "{\"id\":\"123\",\"x\":10,\"y\":10,\"w\":800,\"h\":600}.";
  struct Case {
    json call;
    std::string err;
  } cases[] = {
      {{{"op", "Focus"}, {"id", 1}}, ACTION},
      {{{"op", "launch"}, {"id", 1}}, ACTION},
      {{{"op", "min"}, {"title", "   "}}, "Pass id from GET /windows, or title as a substring of the window name."},
      {{{"op", "min"}, {"id", "12a"}}, "Pass id from GET /windows, or title as a substring of the window name."},
      {{{"op", "min"}, {"id", 1.5}}, "Pass id from GET /windows, or title as a substring of the window name."},
      {{{"op", "min"}, {"id", 5}, {"title", " " + std::string(81, 'a') + " "}},
       "title is longer than 80 characters. Use a shorter substring, or pass id from GET /windows."},
      {{{"op", "move"}, {"id", 5}, {"y", 1}, {"w", 100}, {"h", 100}},
       "move needs x. Example: {\"id\":\"123\",\"x\":10,\"y\":10,\"w\":800,\"h\":600}."},
      {{{"op", "move"}, {"id", 5}, {"x", 10.5}, {"y", 1}, {"w", 100}, {"h", 100}}, "move x must be an integer pixel."},
      {{{"op", "move"}, {"id", 5}, {"x", " 1"}, {"y", 1}, {"w", 100}, {"h", 100}}, "move x must be an integer pixel."},
      {{{"op", "move"}, {"id", 5}, {"x", 4294967396LL}, {"y", 1}, {"w", 100}, {"h", 100}}, RANGE},
      {{{"op", "move"}, {"id", 5}, {"x", 18446744073709551615ULL}, {"y", 1}, {"w", 100}, {"h", 100}}, RANGE},
      {{{"op", "move"}, {"id", 5}, {"x", 0}, {"y", 0}, {"w", 5000}, {"h", 5000}}, RANGE},
      {{{"op", "move"}, {"id", 5}, {"x", 0}, {"y", 0}, {"w", 15}, {"h", 100}}, RANGE},
      {{{"op", "move"}, {"id", 5}, {"x", "-7680"}, {"y", "+4320"}, {"w", 7680}, {"h", 4320}}, "<ok>"},
      {{{"op", "focus"}, {"id", "+123"}}, "<ok>"},
  };
  for (auto c : cases) {
    c.call["type"] = "win";
    EXPECT_EQ(err(run_json(c.call)), c.err) << c.call;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(acted.size(), 2u);
  EXPECT_EQ(acted[0].x, -7680);
  EXPECT_EQ(acted[0].h, 4320);
  EXPECT_TRUE(acted[1].has_id);
  EXPECT_EQ(acted[1].id, 123);
  EXPECT_EQ(acted[1].action, "focus");
}

TEST_F(Rig, WinPassesTheActionsSentenceAndTheListKeepsItsShape) {
  act_answer = "That window did not come to the front. Nothing else was changed.";
  EXPECT_EQ(run(json{{"type", "win"}, {"id", "9"}, {"op", "focus"}}),
            R"({"err":"That window did not come to the front. Nothing else was changed.","id":"9","ok":false,"type":"vell"})");
  act_answer.reset();
  EXPECT_EQ(run(json{{"type", "win"}, {"id", "9"}, {"op", "max"}}), R"({"id":"9","ok":true,"op":"max","type":"vell"})");
  wins = {{-42, "Notes", "notes.exe", -5, 10, 300, 200, true}};
  EXPECT_EQ(run(json{{"type", "windows"}, {"id", "w"}}),
            R"({"id":"w","ok":true,"type":"vell","unit":"px","wins":[{"f":1,"h":200,"id":"-42","p":"notes.exe","t":"Notes","w":300,"x":-5,"y":10}]})");
  auto n = vellact::neighbours();
  n.windows = []() -> std::vector<vellact::AgentWindow> { throw std::runtime_error("x"); };
  vellact::install(n);
  EXPECT_EQ(run(json{{"type", "windows"}, {"id", "w"}}), R"({"id":"w","ok":true,"type":"vell","unit":"px","wins":[]})");
}

TEST_F(Rig, ClipboardReadsCutFromTheRealLengthAndWritesOnlyStrings) {
  std::string big;
  for (int i = 0; i < 8001; ++i) big += "\xf0\x9f\x98\x80";  // outside the basic plane
  clipboard = big;
  auto r = run_json({{"type", "clip"}, {"id", "c"}});
  EXPECT_EQ(r["n"], 8000);
  EXPECT_EQ(r["cut"], 1);
  clipboard = "short";
  EXPECT_EQ(run(json{{"type", "clip"}, {"id", "c"}}), R"({"cut":0,"id":"c","n":5,"ok":true,"text":"short","type":"vell"})");
  EXPECT_EQ(run(json{{"type", "clip"}, {"id", "c"}, {"text", ""}}), R"({"id":"c","n":0,"ok":true,"type":"vell"})");
  EXPECT_EQ(clipboard, "");
  for (json bad : {json(nullptr), json(5), json::array()})
    EXPECT_EQ(err(run_json({{"type", "clip"}, {"id", "c"}, {"text", bad}})),
              "text must be a string. At most 8000 characters. Send an empty string to clear the clipboard.");
  EXPECT_EQ(err(run_json({{"type", "clip"}, {"id", "c"}, {"text", big}})),
            "text is longer than 8000 characters. Send a shorter string.");
  clip_writes = false;
  EXPECT_EQ(err(run_json({{"type", "clip"}, {"id", "c"}, {"text", "x"}})),
            "The clipboard could not be written. Try a shorter string.");
}

TEST_F(Rig, BatchRefusesBeforeAnythingRuns) {
  json a24 = json::array();
  for (int i = 0; i < 24; ++i) a24.push_back({{"op", "key"}, {"key", "a"}});
  json a25 = a24;
  a25.push_back({{"op", "key"}, {"key", "a"}});
  json bad_last = a24;
  bad_last[23] = {{"op", "key"}, {"key", "a\nb"}};
  // Each "type" holds at most 500 characters, so the 2,000 in all are four
  // full ones.
  std::string k500(500, 'k');
  struct Case {
    json call;
    std::string err;
  } cases[] = {
      {{{"a", "x"}}, "a must be a list. Example: {\"a\":[{\"op\":\"key\",\"key\":\"enter\"}]}."},
      {{{"a", json::array()}}, "a is empty. Add at least one action."},
      {{{"a", a25}}, "a has more than 24 actions. Split the list."},
      {{{"a", bad_last}}, "key is a name or combo such as enter or ctrl+shift+t, at most 32 characters. (action 23)"},
      {{{"a", {{{"op", "Move"}}}}}, "op must be move, click, drag, scroll, type, key, or wait. (action 0)"},
      {{{"a", {{{"op", "launch"}}}}},
       "op launch is not available. Allow programs stays off unless it is turned on at http://127.0.0.1:18740. Use key "
       "and type. (action 0)"},
      {{{"a", {{{"op", "click"}, {"y", 0.5}}}}}, "x is a fraction from 0 to 1. (action 0)"},
      {{{"a", {{{"op", "click"}, {"b", "1"}}}}}, "b is left or right. (action 0)"},
      {{{"a", {{{"op", "move"}, {"x", 0}, {"y", 1.01}}}}}, "y is a fraction from 0 to 1. (action 0)"},
      {{{"a", {{{"op", "scroll"}, {"x", 0}, {"y", 0}, {"dy", 0}}}}},
       "scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you. (action 0)"},
      {{{"a",
         {{{"op", "type"}, {"text", k500}},
          {{"op", "type"}, {"text", k500}},
          {{"op", "type"}, {"text", k500}},
          {{"op", "type"}, {"text", k500}},
          {{"op", "type"}, {"text", "x"}}}}},
       "the batch types more than 2000 characters. Split it. (action 4)"},
      {{{"a", {{{"op", "type"}, {"text", ""}}}}},
       "type text is a string of at most 500 characters. Set enter true to press Enter. (action 0)"},
      {{{"a", {{{"op", "wait"}, {"ms", 5000}}, {{"op", "wait"}, {"ms", 1}}}}},
       "the batch waits more than 5000 ms in total. Shorten the waits or use GET /wait. (action 1)"},
      {{{"a", {{{"op", "wait"}, {"ms", 2.5}}}}},
       "wait ms is 0 to 5000. The whole batch may wait at most 5000 ms. Use GET /wait for longer. (action 0)"},
      {{{"a", {{{"op", "key"}, {"key", "a"}}}}, {"snap", "w=4"}}, "snap must be an object, such as {\"w\":480,\"q\":40,\"gray\":1}."},
  };
  for (auto c : cases) {
    c.call["type"] = "batch";
    c.call["id"] = "b";
    EXPECT_EQ(err(run_json(c.call)), c.err) << c.call;
  }
  EXPECT_TRUE(taken_calls().empty());
  EXPECT_TRUE(taken_logs().empty());
}

TEST_F(Rig, BatchRunsInOrderLogsAsItGoesAndStopsAtTheFirstFailure) {
  json call{{"type", "batch"},
            {"id", "b"},
            {"a",
             {{{"op", " key "}, {"key", "enter"}},
              {{"op", "click"}, {"b", "RIGHT"}, {"n", 2}},
              {{"op", "drag"}, {"x", 0}, {"y", 0}, {"x2", 1}, {"y2", 1}, {"b", 2}},
              {{"op", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dy", 0.5}},
              {{"op", "type"}, {"text", "hi"}, {"enter", true}}}}};
  EXPECT_EQ(run(call), R"({"id":"b","n":5,"ok":true,"type":"vell"})");
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"key enter", "click here b2 n2", "drag 0,0,1,1 b0", "scroll 0.5,0.5 0.5",
                                                     "type hi +enter"}));
  EXPECT_EQ(taken_logs(), (std::vector<std::string>{"Quillmere: batch", "Quillmere: key", "Quillmere: click",
                                                    "Quillmere: drag", "Quillmere: scroll", "Quillmere: type"}));

  script = {AgentInputOutcome::Done, AgentInputOutcome::PersonActive};
  json three{{"type", "batch"}, {"id", "b"}, {"a", {{{"op", "click"}}, {{"op", "click"}}, {{"op", "click"}}}}};
  EXPECT_EQ(run(three), R"({"err":"A person is using the computer. The lock was released.","i":1,"id":"b","ok":false,"type":"vell"})");
  EXPECT_EQ(taken_calls().size(), 2u);
  taken_logs();

  struct Landing {
    const char* op;
    json action;
    const char* sentence;
  } landings[] = {
      {"move", {{"op", "move"}, {"x", 0}, {"y", 0}}, "move did not land. x and y are fractions from 0 to 1."},
      {"click", {{"op", "click"}}, "click did not land. Leave x and y off to click where the cursor is, or pass fractions from 0 to 1."},
      {"key", {{"op", "key"}, {"key", "nope"}}, "That key is not recognized. Use enter, tab, esc, arrows, or a combo such as ctrl+shift+t."},
      {"type", {{"op", "type"}, {"text", "x"}}, "type did not write. Check that a text field is focused."},
  };
  for (const auto& l : landings) {
    script = {AgentInputOutcome::Refused};
    EXPECT_EQ(run_json({{"type", "batch"}, {"id", "b"}, {"a", {l.action}}})["err"], l.sentence) << l.op;
  }
}

TEST_F(Rig, BatchWaitsOnTheClockAndEndsWithASnapshot) {
  json call{{"type", "batch"}, {"id", "b"}, {"a", {{{"op", "key"}, {"key", "a"}}, {{"op", "wait"}, {"ms", 300}}}}, {"snap", json::object()}};
  json c = call;
  auto fut = qm::asio::co_spawn(rt->executor(), vellact::run_action(c), qm::asio::use_future);
  for (int i = 0; i < 200 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(clock.sleepers(), 1u);
  EXPECT_NE(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  clock.advance(std::chrono::milliseconds(300));
  auto r = json::parse(fut.get());
  EXPECT_EQ(r["n"], 2);
  EXPECT_TRUE(r.contains("tok"));
  EXPECT_TRUE(r.contains("image"));
  EXPECT_EQ(taken_logs(), (std::vector<std::string>{"Quillmere: batch", "Quillmere: key", "Quillmere: wait"}));
}

TEST_F(Rig, WaitChecksItsParameters) {
  const std::string ONE = "Pass one of win, el, or text. Example: /wait?win=Notepad&t=5. Add gone=1 to wait until it leaves.";
  struct Case {
    json call;
    std::string err;
  } cases[] = {
      {json::object(), ONE},
      {{{"win", "a"}, {"el", "b"}}, ONE},
      {{{"win", 5}}, ONE},
      {{{"win", std::string(81, 'a')}}, "The wait text is longer than 80 characters. Use a shorter title, name, or word."},
      {{{"win", "a"}, {"t", "-1"}}, "t is seconds from 0 to 30."},
      {{{"win", "a"}, {"t", "7.5"}}, "t is seconds from 0 to 30."},
      {{{"win", "a"}, {"t", " 7"}}, "t is seconds from 0 to 30."},
      {{{"win", "a"}, {"t", "31"}}, "t is seconds from 0 to 30. Example: t=5."},
  };
  for (auto c : cases) {
    c.call["type"] = "wait";
    c.call["id"] = "w";
    EXPECT_EQ(err(run_json(c.call)), c.err) << c.call;
  }
  EXPECT_TRUE(taken_logs().empty());
}

TEST_F(Rig, WaitLooksAtOncePausesAndTimesOut) {
  wins = {{1, "NOTEPAD - todo", "notepad.exe", 0, 0, 10, 10, false}};
  EXPECT_EQ(run(json{{"type", "wait"}, {"id", "w"}, {"win", " notepad "}, {"t", "0"}}), R"({"gone":0,"id":"w","ok":true,"type":"vell"})");
  EXPECT_EQ(run(json{{"type", "wait"}, {"id", "w"}, {"win", "mail"}, {"gone", "TRUE"}}), R"({"gone":1,"id":"w","ok":true,"type":"vell"})");
  EXPECT_EQ(err(run_json({{"type", "wait"}, {"id", "w"}, {"win", "mail"}, {"t", "0"}})),
            "Timed out after 0 seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET /ui, or "
            "GET /ocr.");

  // With t 1 a window that never comes is looked for at 0, 250, 500, 750 and
  // 1000 ms; one that comes after 500 ms is found at the third look.
  json call{{"type", "wait"}, {"id", "w"}, {"win", "mail"}, {"t", "1"}};
  auto fut = qm::asio::co_spawn(rt->executor(), vellact::run_action(call), qm::asio::use_future);
  int pauses = 0;
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && pauses < 20) {
    if (clock.sleepers() == 0) continue;
    if (pauses == 1) {
      std::lock_guard lk(mu);
      wins.push_back({2, "Mail", "mail.exe", 0, 0, 10, 10, false});
    }
    clock.advance(std::chrono::milliseconds(250));
    ++pauses;
  }
  EXPECT_EQ(json::parse(fut.get())["gone"], 0);
  EXPECT_EQ(pauses, 2);
}

}  // namespace
}  // namespace vellact_test
