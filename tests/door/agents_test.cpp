// Joining and leaving, the agent check, rate limits on the hand-driven
// clock, the idle drop, and the body rules every route shares.
#include <regex>

#include "src/door/body.hpp"

#include "tests/door/fixture.hpp"

namespace door_test {
namespace {

class Agents : public DoorFixture {};

const char* const NOT_CONNECTED = R"({"error":"That agent is not connected. POST /agents first.","ok":false})";
const char* const MISMATCH = R"({"error":"That agent secret does not match. Use the secret from POST /agents.","ok":false})";
const char* const SLOW = R"({"error":"Slow down and try that again.","ok":false})";

TEST_F(Agents, JoinGivesAnIdASecretAColourAndTheCleanedLabel) {
  auto a = post("/agents", R"({"label":"  my\tbot  "})");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a["content-type"], JSON);
  EXPECT_EQ(a["cache-control"], "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.body, m, std::regex(R"re(\{"agent":"([0-9a-f]{16})","c":0,"label":"my bot","ok":true,"secret":"([0-9a-f]{16})"\})re")))
      << a.body;
  EXPECT_NE(m[1], m[2]);
  // Colours run 0..7 and round again; labels default to "agent".
  for (int i = 1; i < 10; ++i) {
    if (i % 8 == 0) clock.advance(1s);
    auto b = post("/agents", i % 2 ? "{}" : R"({"label":"   "})");
    ASSERT_EQ(b.status, 200u) << b.body;
    auto j = nlohmann::json::parse(b.body);
    EXPECT_EQ(j["c"], i % 8);
    EXPECT_EQ(j["label"], "agent");
  }
}

TEST_F(Agents, CleanLabel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "agent"},
      {" \t\r\n ", "agent"},
      {"\x01\x02\x7f", "agent"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuvwx"},
      {"two\t   words", "two words"},
      {"a\xc2\x85" "b", "ab"},  // U+0085 is a control
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"                        x", "agent"},  // the 25th character is never looked at
  };
  for (const auto& c : cases) EXPECT_EQ(door::clean_label(c.in), c.out) << c.in;
}

TEST_F(Agents, JoinsAreRateLimitedAndCapped) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(post("/agents", "{}").status, 200u);
  auto ninth = post("/agents", "{}");
  EXPECT_EQ(ninth.status, 429u);
  EXPECT_EQ(ninth.body, SLOW);
  clock.advance(999ms);
  EXPECT_EQ(post("/agents", "{}").status, 429u) << "the refused call did not count, the first eight still do";
  clock.advance(1ms);
  std::vector<Agent> agents;
  for (int i = 0; i < 8; ++i) agents.push_back(join());
  clock.advance(1s);
  auto full = post("/agents", "{}");
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(full.body, R"({"error":"This desktop already has 16 agents. Leave one before joining.","ok":false})");
  ASSERT_EQ(post("/agents/leave", agents[0].json()).body, R"({"ok":true})");
  EXPECT_EQ(post("/agents", "{}").status, 200u);
}

TEST_F(Agents, LeaveAndTheAgentCheck) {
  auto a = join();
  EXPECT_EQ(post("/agents/leave", a.json().replace(a.json().find(a.secret), 16, a.secret + "0")).body, MISMATCH);
  EXPECT_EQ(post("/agents/leave", R"({"agent":")" + a.id + R"(","secret":")" + a.secret.substr(0, 15) + "\"}").body, MISMATCH);
  EXPECT_EQ(post("/agents/leave", R"({"agent":")" + a.id + "\"}").body, MISMATCH) << "no secret is the empty secret";
  // The array form, in field order.
  auto left = post("/agents/leave", R"([")" + a.id + R"(",")" + a.secret + "\"]");
  EXPECT_EQ(left.status, 200u);
  EXPECT_EQ(left.body, R"({"ok":true})");
  auto again = post("/agents/leave", a.json());
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, NOT_CONNECTED);
}

TEST_F(Agents, FailedChecksAndBusyAgentsAreSlowedDown) {
  auto a = join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(post("/cursors/remove", R"({"agent":"nobody","id":"c"})").body, NOT_CONNECTED);
  EXPECT_EQ(post("/cursors/remove", R"({"agent":"nobody","id":"c"})").body, SLOW);
  // The failures do not slow down a good agent...
  clock.advance(30s);
  const std::string move = a.json(R"(,"id":"c","x":0.5,"y":0.5)");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(post("/cursors", move).status, 200u);
  // ...but its own ninth call in the second is refused, and still keeps it
  // alive: 60 s after that call (60.5 s after the others) it is still here.
  clock.advance(500ms);
  EXPECT_EQ(post("/cursors", move).body, SLOW);
  clock.advance(60s);
  EXPECT_EQ(post("/cursors", move).status, 200u);
}

TEST_F(Agents, IdleAgentsAreDroppedAfterSixtySeconds) {
  auto busy = join(), idle = join();
  const auto generation = door::read_agent_cursors().generation;
  clock.advance(59s);
  ASSERT_EQ(post("/cursors", busy.json(R"(,"id":"c","x":0,"y":1)")).status, 200u);
  clock.advance(1s);  // idle: exactly 60 s, still here
  EXPECT_EQ(door::drop_idle_agents()->agents.size(), 2u);
  clock.advance(1s);
  EXPECT_EQ(post("/cursors", idle.json(R"(,"id":"c","x":0,"y":1)")).body, NOT_CONNECTED);
  EXPECT_EQ(post("/cursors", busy.json(R"(,"id":"c","x":0,"y":1)")).status, 200u);
  EXPECT_EQ(door::read_agent_cursors().generation, generation + 3) << "one cursor set, one drop, one cursor set";
}

TEST_F(Agents, BodiesThatCannotBeRead) {
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string prefix400 = "Failed to parse the request body as JSON: ";
  auto plain = base();
  plain.emplace_back("Content-Type", "text/plain");
  auto a415 = call(port, "POST", "/agents", plain, "{}");
  EXPECT_EQ(a415.status, 415u);
  EXPECT_EQ(a415.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(a415["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(a415.has("cache-control"));
  EXPECT_EQ(call(port, "POST", "/agents", base(), "{}").status, 415u) << "no content type";
  struct Case {
    const char* content_type;
    const char* path;
    const char* body;
    unsigned status;
  } cases[] = {
      {"application/json", "/agents", "", 400},
      {"application/json", "/agents", "{} x", 400},
      {"application/json", "/agents", "{\"label\":", 400},
      {"application/json", "/agents", R"({"label":1})", 422},
      {"application/json", "/agents", R"({"label":"a","label":"b"})", 422},
      {"application/json", "/agents", R"("label")", 422},
      {"application/json", "/agents", R"({"other":1})", 200},
      {"application/json", "/agents", R"(["a","b"])", 422},
      {"application/json; charset=utf-8", "/agents", R"(["named"])", 200},
      {"application/vnd.bot+json", "/agents", "{}", 200},
      {"APPLICATION/JSON", "/agents", "{}", 200},
      {"application/jsonx", "/agents", "{}", 415},
      {"text/json", "/agents", "{}", 415},
      {"application/json", "/agents/leave", "{}", 422},
      {"application/json", "/agents/leave", R"({"agent":null})", 422},
      {"application/json", "/click", R"({"x":0.5,"y":0.5,"button":300})", 422},
      {"application/json", "/click", R"({"x":0.5,"y":0.5,"button":-1})", 422},
      {"application/json", "/click", R"({"x":0.5,"y":0.5,"button":1.5})", 422},
      {"application/json", "/click", R"({"x":"0.5","y":0.5})", 422},
      {"application/json", "/click", R"([0.5,0.5,0,"a","b","c"])", 422},
      {"application/json", "/key", R"({"code":"KeyA"})", 422},
      {"application/json", "/key", R"({"code":"KeyA","down":1})", 422},
  };
  for (const auto& c : cases) {
    auto h = base();
    h.emplace_back("Content-Type", c.content_type);
    auto a = call(port, "POST", c.path, h, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body.substr(0, prefix400.size()), prefix400) << a.body;
    }
    if (c.status == 422) {
      EXPECT_EQ(a.body.substr(0, prefix422.size()), prefix422) << a.body;
    }
    clock.advance(1s);
  }
}

TEST_F(Agents, BodiesUpToTwoMebibytes) {
  const std::string head = R"({"label":"big")";
  std::string exact = head + std::string(door::MAX_BODY - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), 2'097'152u);
  EXPECT_EQ(post("/agents", exact).status, 200u);
  auto over = post("/agents", exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // Deep nesting is refused, not followed.
  EXPECT_EQ(post("/agents", std::string(100000, '[')).status, 400u);
  EXPECT_EQ(get("/health").status, 200u);
}

}  // namespace
}  // namespace door_test
