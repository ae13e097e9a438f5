// Seeded mutations of well-formed calls of every op, run through the
// executor under the sanitizers: every call is answered with one reply
// object carrying its id, and nothing hangs (the clock is pushed on while a
// call sleeps).
#include <random>

#include "src/input/input_lock.hpp"
#include "tests/agent/rig.hpp"

namespace vellact_test {
namespace {

json random_value(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 3 ? 7 : 9)) {
    case 0: return nullptr;
    case 1: return bool(rng() % 2);
    case 2: return std::int64_t(rng()) - (1LL << 31);
    case 3: return double(rng() % 2000) / 997.0 - 0.5;
    case 4: return std::to_string(rng() % 40);
    case 5: {
      static const char* words[] = {"", " ", "e1", "0,0,1,1", "0.5,0.5,0.6,0.5", "+3", "-1", "left", "RIGHT", "\n",
                                    "ctrl+shift+t", "true", "\xe2\x82\xac", "0123456789abcdef", "move", "all"};
      return words[rng() % (sizeof words / sizeof *words)];
    }
    case 6: return std::string(rng() % 600, char('a' + rng() % 26));
    case 7: {
      json a = json::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (unsigned i = rng() % 4; i > 0; --i) o[std::to_string(rng() % 5)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

void mutate(json& v, std::mt19937& rng, int depth = 0) {
  if (v.is_object() && !v.empty() && rng() % 3) {
    auto it = v.begin();
    std::advance(it, rng() % v.size());
    if (rng() % 2) mutate(*it, rng, depth + 1);
    else *it = random_value(rng, depth);
    return;
  }
  if (v.is_array() && !v.empty() && rng() % 2) {
    mutate(v[rng() % v.size()], rng, depth + 1);
    return;
  }
  static const char* keys[] = {"x", "y", "r", "since", "w", "q", "gray", "full", "id", "op", "t", "gone", "win", "el",
                               "text", "a", "snap", "ms", "dy", "b", "n", "key", "scope", "depth", "max", "role", "title"};
  if (v.is_object()) v[keys[rng() % (sizeof keys / sizeof *keys)]] = random_value(rng, depth);
  else v = random_value(rng, depth);
}

TEST_F(Rig, MutatedCallsAreAllAnsweredWithinSeconds) {
  const json seeds[] = {
      json::parse(R"({"type":"click","id":"1","x":0.5,"y":0.5,"button":"left","double":true})"),
      json::parse(R"({"type":"place","id":"1","x":0.5,"y":0.5})"),
      json::parse(R"({"type":"type","id":"1","text":"hi","enter":false})"),
      json::parse(R"({"type":"key","id":"1","key":"enter"})"),
      json::parse(R"({"type":"snap","id":"1","w":160,"q":40,"r":"0,0,1,1","since":""})"),
      json::parse(R"({"type":"ocr","id":"1","r":"0,0,1,1"})"),
      json::parse(R"({"type":"ui","id":"1","scope":"fg","depth":"3","max":"5"})"),
      json::parse(R"({"type":"uiclick","id":"e1"})"),
      json::parse(R"({"type":"uiset","id":"e1","text":"x"})"),
      json::parse(R"({"type":"win","id":"5","op":"move","x":1,"y":1,"w":100,"h":100})"),
      json::parse(R"({"type":"windows","id":"1"})"),
      json::parse(R"({"type":"clip","id":"1","text":"x"})"),
      json::parse(R"({"type":"wait","id":"1","win":"x","t":"1","gone":"1"})"),
      json::parse(R"({"type":"batch","id":"1","a":[{"op":"click","x":0.1,"y":0.1},{"op":"wait","ms":100},{"op":"type","text":"a"}],"snap":{"w":160}})"),
  };
  platform::ocr::standin::set_engine([](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {
    return std::expected<std::vector<platform::ocr::Line>, platform::ocr::OcrError>(std::vector<platform::ocr::Line>{});
  });
  // Element actions take the real input lock: a watch that answers at once
  // keeps each call short.
  input_lock::test_reset();
  input_lock::test_quiet_watch_loop(true);
  input_lock::test_force_healthy(true);
  std::mt19937 rng(20261226);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int runs = 0;
  // At least 51 runs however slow the machine, more while time allows.
  while (runs <= 50 || std::chrono::steady_clock::now() < until) {
    json call = seeds[rng() % std::size(seeds)];
    for (unsigned k = 1 + rng() % 3; k > 0; --k) mutate(call, rng);
    json c = call;
    auto fut = qm::asio::co_spawn(rt->executor(), vellact::run_action(c), qm::asio::use_future);
    int pushes = 0;
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
      ASSERT_LT(++pushes, 20000) << call;
    }
    auto reply = json::parse(fut.get());
    ASSERT_TRUE(reply.is_object()) << call;
    EXPECT_EQ(reply["type"], "vell");
    std::string id = call.is_object() && call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
    EXPECT_EQ(reply["id"], id) << call;
    ++runs;
  }
  input_lock::test_force_healthy(std::nullopt);
  input_lock::test_quiet_watch_loop(false);
  input_lock::test_reset();
}

}  // namespace
}  // namespace vellact_test
