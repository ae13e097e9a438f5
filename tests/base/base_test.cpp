#include <gtest/gtest.h>

#include <random>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <optional>
#include <mutex>
#include <vector>

#include "base/base64.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/fifo_lock.hpp"
#include "base/runtime.hpp"
#include "base/services.hpp"
#include "base/strand.hpp"
#include "base/end_now.hpp"
#include "base/json_text.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"

using namespace std::chrono_literals;
using namespace qm;

namespace {

struct Rt : ::testing::Test {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(4));
};

TEST_F(Rt, ChannelDeliversInOrderAndEndsWhenClosed) {
  Chan<int> ch(rt->executor());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(7));
  auto got = rt->block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await ch.recv()) v.push_back(*x);
    co_return v;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(Rt, BoundedChannelRefusesWhenFullAndWaitsForRoom) {
  Chan<int> ch(rt->executor(), 2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.send(3));
  auto r = rt->block_on([&]() -> Task<int> {
    auto a = co_await ch.recv();
    bool sent = co_await ch.async_send(4);
    auto b = co_await ch.recv();
    auto c = co_await ch.recv();
    co_return (sent ? 1000 : 0) + *a * 100 + *b * 10 + *c;
  }());
  EXPECT_EQ(r, 1124);
}

TEST_F(Rt, WithinGivesUpAtTheLimitAndCancelsTheWait) {
  ManualClock clock;
  Chan<int> ch(rt->executor());
  auto fut = asio::co_spawn(rt->executor(), within(clock, 5s, ch.recv()), asio::use_future);
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(4s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = fut.get();
  EXPECT_FALSE(r.has_value());
  // The cancelled receive took nothing: a later value is still there.
  ch.send(9);
  EXPECT_EQ(ch.try_recv(), 9);
}

TEST_F(Rt, WithinPassesTheValueWhenInTime) {
  Chan<int> ch(rt->executor());
  ch.send(3);
  auto r = rt->block_on(within(real_clock(), 5s, ch.recv()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 3);
}

// As many jobs as there are workers, each holding its thread until a task on
// the workers lets them go: were the jobs on the workers, nothing would be
// left to let them go, and each would see its wait run out.
TEST_F(Rt, BlockingJobsRunOffTheWorkers) {
  constexpr int kWorkers = 4;  // the fixture's
  struct Seen {
    bool on_worker = true, on_pool = false, released = false;
    int value = 0;
  };
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> started{0};
  auto& io = rt->io();
  std::vector<std::future<Seen>> jobs;
  for (int i = 0; i < kWorkers; ++i)
    jobs.push_back(asio::co_spawn(rt->executor(), run_blocking([&io, &started, released, i] {
      Seen s;
      s.on_worker = io.get_executor().running_in_this_thread();
      s.on_pool = blocking_pool().get_executor().running_in_this_thread();
      ++started;
      s.released = released.wait_for(5s) == std::future_status::ready;
      s.value = 40 + i;
      return s;
    }), asio::use_future));
  bool all_started = rt->block_on([&]() -> Task<bool> {
    for (int i = 0; i < 500 && started.load() < kWorkers; ++i) co_await real_clock().sleep_for(10ms);
    go.set_value();
    co_return started.load() == kWorkers;
  }());
  EXPECT_TRUE(all_started);
  for (int i = 0; i < kWorkers; ++i) {
    auto s = jobs[i].get();
    EXPECT_FALSE(s.on_worker) << i;
    EXPECT_TRUE(s.on_pool) << i;
    EXPECT_TRUE(s.released) << i;
    EXPECT_EQ(s.value, 40 + i);
  }
}

// A blocking job whose waiter's runtime is let go while the job still runs:
// the runtime's end waits for the job, whose completion then finds the
// runtime's strand alive (and the abandoned waiter is dropped with it).
TEST(RuntimeEnd, WaitsForTheBlockingJobsThatHoldIt) {
  auto rt = std::move(*Runtime::create(2));
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> started{false}, returned{false};
  asio::co_spawn(rt->executor(), run_blocking([&started, &returned, released] {
                   started = true;
                   released.wait();
                   returned = true;
                   return 7;
                 }),
                 asio::detached);
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt->holds(), 1u);
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    go.set_value();
  });
  const auto t0 = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_TRUE(returned.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Runtime::JOB_LIMIT);
  later.join();
}

Task<void> wait_closed(Chan<char> ch) { (void)co_await ch.recv(); }

// A job that outlasts the shutdown's limit: the runtime stops without it and
// keeps its io_context for the job's late completion.
TEST(RuntimeEnd, AJobPastTheLimitCompletesIntoAStoppedRuntime) {
  auto rt = std::move(*Runtime::create(2));
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> started{false};
  auto job_gone = std::make_shared<std::promise<void>>();
  auto gone = job_gone->get_future();
  struct Signal {
    std::shared_ptr<std::promise<void>> p;
    ~Signal() { p->set_value(); }
  };
  auto signal = std::shared_ptr<Signal>(new Signal{job_gone});
  Chan<char> done(rt->executor());
  asio::co_spawn(rt->executor(), wait_closed(done), asio::detached);
  post_blocking(rt->executor(), [&started, released, done, signal]() mutable {
    started = true;
    released.wait();
    done.close();
    signal.reset();
  });
  signal.reset();
  while (!started) std::this_thread::sleep_for(1ms);
  rt->shutdown(50ms);
  rt.reset();
  go.set_value();
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
}

TEST_F(Rt, BlockingJobsPassExceptionsAndValues) {
  auto v = rt->block_on(run_blocking([] { return std::string("quill"); }));
  EXPECT_EQ(v, "quill");
  bool thrown = false;
  try {
    rt->block_on(run_blocking([]() -> int { throw std::runtime_error("no"); }));
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  // The hold goes with the job's captures, just after the caller is woken.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rt->holds() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rt->holds(), 0u);
}

TEST_F(Rt, BroadcastReachesEverySubscriber) {
  Broadcast<int> b(rt->executor());
  auto s1 = b.subscribe(), s2 = b.subscribe();
  EXPECT_EQ(b.send(5), 2u);
  EXPECT_EQ(s1.try_recv(), 5);
  EXPECT_EQ(s2.try_recv(), 5);
  b.close();
  EXPECT_FALSE(s1.is_open());
}

std::vector<std::uint8_t> as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, UrlFormWritesWithoutPaddingAndReadsStrictly) {
  EXPECT_EQ(base64url({}), "");
  EXPECT_EQ(base64url(as_bytes("f")), "Zg");
  EXPECT_EQ(base64url(as_bytes("fo")), "Zm8");
  EXPECT_EQ(base64url(as_bytes("foo")), "Zm9v");
  std::array<std::uint8_t, 3> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url(high), "-_-_");

  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},          {"Zg", "f"},          {"Zm8", "fo"},   {"Zm9vYg", "foob"}, {"-_-_", "\xfb\xff\xbf"},
      {"Zg==", {}},      {"Zm8=", {}},         {"Zh", {}},      // unused bits set
      {"Zm9", {}},       {"Z", {}},            {"Zm9vY", {}},   // one character over
      {"+/+/", {}},      {"Zm 9v", {}},
  };
  for (auto& c : cases) {
    auto got = base64url_decode(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.text;
    }
  }
}

TEST(Base64, StandardFormIsPaddedAndReadLeniently) {
  std::vector<std::uint8_t> b{1, 2, 3, 250, 251};
  auto text = base64(b);
  EXPECT_EQ(text, "AQID+vs=");
  EXPECT_EQ(base64_decode(text), b);
  EXPECT_EQ(base64_decode("AQ\r\nID +v s"), b);
  EXPECT_FALSE(base64_decode("AQID-vs"));
  EXPECT_FALSE(base64_decode("AQID_vs"));
  EXPECT_FALSE(base64_decode("===="));
  EXPECT_FALSE(base64_decode("AQIDB"));
}

TEST(Text, Utf16RoundTripAndInvalidUnits) {
  std::u16string s = u"a\u00e9\u4e2d";
  s += char16_t(0xD83D);
  s += char16_t(0xDE00);
  EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(s)), s);
  std::u16string lone = u"x";
  lone += char16_t(0xD800);
  EXPECT_EQ(utf16_to_utf8(lone), "x\xEF\xBF\xBD");
  EXPECT_FALSE(utf8_to_utf16_strict("\xC0\x80").has_value());
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

TEST(Text, HexAndTrim) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_EQ(trim(" \t x y \u3000"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
}

TEST(Text, UnicodeLowerCaseMapsEveryScriptAndKeepsBadBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Ann.Lee@Example.COM", "ann.lee@example.com"},
      {"\u00c9MILE@\u00c5SA.SE", "\u00e9mile@\u00e5sa.se"},      // Latin-1
      {"\u0391\u0392\u0393 \u0416\u0423\u041a", "\u03b1\u03b2\u03b3 \u0436\u0443\u043a"},  // Greek, Cyrillic
      {"\u01c5 \u212a \u2160", "\u01c6 k \u2170"},            // title case, Kelvin sign, Roman numeral
      {"\u13a0 \U00010400", "\uab70 \U00010428"},            // Cherokee, Deseret (4 bytes)
      {"\u0130", "i\u0307"},                                  // the one mapping to two code points
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // a final capital sigma
      {"\u03a3\u039f\u03a3.\u0391\u03a3@\u03a3", "\u03c3\u03bf\u03c3.\u03b1\u03c2@\u03c3"},
      {"\u039f\u03a3\u0301\u0391", "\u03bf\u03c3\u0301\u03b1"},  // inside a word, past a mark
      {"stra\u00dfe \u00e9\u00e9", "stra\u00dfe \u00e9\u00e9"},  // already lower case
      {"A\xff\xc3" "B", "a\xff\xc3" "b"},                           // invalid bytes stay
      // Final sigma by the character database's Cased and Case_Ignorable: a
      // joiner is ignorable, a mathematical capital is cased though it has
      // no lower case, and a modifier letter is both, so it counts as cased.
      {"\u0391\u03a3\u200d\u0392", "\u03b1\u03c3\u200d\u03b2"},
      {"\u0391\u03a3\u200d", "\u03b1\u03c2\u200d"},
      {"\u0391\u03a3\U0001d400", "\u03b1\u03c3\U0001d400"},
      {"\U0001d400\u03a3", "\U0001d400\u03c2"},
      {"\u0391\u03a3\u02b0", "\u03b1\u03c3\u02b0"},
      {"\u02b0\u03a3 \u0391\u00b7\u02bc\u03a3", "\u02b0\u03c2 \u03b1\u00b7\u02bc\u03c2"},
      {"1\u03a3 \u03a3\u0301", "1\u03c3 \u03c3\u0301"},  // nothing cased before it
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(JsonText, OutsideTextIsBoundedInDepthAndRefusesNul) {
  using namespace std::literals;
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    bool ok;
    std::size_t depth = json_text::kMaxDepth;
  } cases[] = {
      {nested(128), true},
      {nested(129), false},
      {"{\"a\":" + nested(127) + "}", true},
      {"{\"a\":" + nested(128) + "}", false},
      {"[\"[[[[\\\"[[\", {\"b\":\"}}}}\"}]", true, 2},  // brackets inside strings, an escaped quote
      {"[[{\"b\":1}]]", false, 2},
      {std::string("{\"site\":\"s\",\"name\":\"n\"}\0garbage"sv), false},
      {std::string("[\"a\0b\"]"sv), false},
      {std::string("[\"a\\\0\"]"sv), false},
      {"{\"type\":\"status\",\"id\":\"deep\",\"x\":" + nested(5000) + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::check_outside(c.text, c.depth).has_value(), c.ok) << c.text.substr(0, 40);
    auto v = json_text::parse_outside(c.text, c.depth);
    EXPECT_EQ(!v.is_discarded(), c.ok) << c.text.substr(0, 40);
  }
}

// A number of any length is read in linear time as the same double strtod
// gives (mingw's strtod takes time that grows with the square of the
// digits), by every reader of outside texts.
TEST(JsonText, LongNumbersAreReadInLinearTimeAsTheSameDouble) {
  const std::string ones(1'000'000, '1'), zeros(40, '0');
  struct Case {
    std::string number;
    std::optional<double> value;  // none: the text is refused
  };
  const std::vector<Case> cases = {
      {"0." + ones, 1.0 / 9.0},
      {"1e" + std::string(1'000'000, '0') + "1", 10.0},            // a million-digit exponent
      {"1" + zeros, 1e40},                                          // too long for any integer
      {"4.9406564584124654" + zeros + "e-324", std::numeric_limits<double>::denorm_min()},
      {"9007199254740993." + zeros, 9007199254740992.0},            // a tie goes to the even one
      {"9007199254740993." + zeros + "1", 9007199254740994.0},      // past the tie
      {"-0." + zeros + "1e-400", -0.0},                             // too small: a zero of its sign
      {"1" + zeros + "e-400", 0.0},
      {ones, std::nullopt},                                         // too large for a double
      {"1" + zeros + "e270", std::nullopt},
      {ones + "-", std::nullopt},                                   // not well-formed
      {"0" + ones, std::nullopt},
      {"-" + zeros + ".", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"type":"webrtc_offer","x":[)" + c.number + "]}";
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json read[] = {json_text::parse_outside(text), json_text::parse_outside_pruned(text)};
    auto tree = json_text::parse_json_strict(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.number.substr(0, 40);
    for (const auto& v : read) {
      ASSERT_EQ(v.is_discarded(), !c.value) << c.number.substr(0, 40);
      if (!c.value) continue;
      const auto& x = v["x"][0];
      ASSERT_TRUE(x.is_number_float()) << c.number.substr(0, 40);
      EXPECT_EQ(x.get<double>(), *c.value) << c.number.substr(0, 40);
      EXPECT_EQ(std::signbit(x.get<double>()), std::signbit(*c.value)) << c.number.substr(0, 40);
    }
    EXPECT_EQ(tree.has_value(), c.value.has_value()) << c.number.substr(0, 40);
  }
  // The tree keeps a long number in its short form, a short one as written,
  // and a long digit run inside a string is no number at all.
  auto tree = json_text::parse_json_strict(R"([1)" + zeros + R"(,0.10,"0.)" + ones + R"("])");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->items[0].text, "1e+40");
  EXPECT_EQ(tree->items[1].text, "0.10");
  EXPECT_EQ(tree->items[2].text, "0." + ones);
}

// The routing reader keeps what is shallow and reads deeper containers as
// null, still refusing a text that is not JSON at any depth.
TEST(JsonText, PrunedReaderKeepsShallowMembersOfAnyDeepText) {
  using namespace std::literals;
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string deep = nested(100000);
  auto v = json_text::parse_outside_pruned(R"({"type":"webrtc_offer","x":)" + deep + R"(,"viewer":"v","n":[1,{"a":2}]})");
  ASSERT_TRUE(v.is_object());
  auto inner_null = [](std::size_t n) { return std::string(n, '[') + "null" + std::string(n, ']'); };
  EXPECT_EQ(json_text::compact(v), R"({"n":[1,{"a":2}],"type":"webrtc_offer","viewer":"v","x":)" + inner_null(127) + "}");
  // The bound: a container at level 3 is kept, one at level 4 is null.
  EXPECT_EQ(json_text::compact(json_text::parse_outside_pruned(R"([[[1],[[2]]],3])", 3)), "[[[1],[null]],3]");
  EXPECT_EQ(json_text::compact(json_text::parse_outside_pruned(nested(129))), inner_null(128));
  struct {
    std::string text;
  } refused[] = {
      {R"({"a":)" + std::string(5000, '[') + "}"},
      {R"({"a":)" + std::string(5000, '[') + "1," + std::string(5000, ']') + "}"},
      {std::string("{\"a\":[[\"\0\"]]}"sv)},
      {R"({"a":1} x)"},
      {""},
  };
  for (const auto& c : refused)
    EXPECT_TRUE(json_text::parse_outside_pruned(c.text, 2).is_discarded()) << c.text.substr(0, 40);

  // Seeded mutations: whatever the bounded reader takes, the pruned one reads
  // the same; whatever it refuses only for depth, the pruned one still reads.
  const std::vector<std::string> seeds = {
      R"({"type":"webrtc_offer","viewer":"v","offer":{"sdp":"v=0\r\n","x":[[1]]}})",
      R"(["webrtc_ice_candidate",null,{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0"}])",
      R"({"a":[true,false,null,-1.5e3,"\u00e9\ud83d\ude00"],"b":{}})",
      R"({"n":[0.1111111111111111111111111111111111111,-10000000000000000000000000000000000000000e-400,)"
      R"(1234567890123456789012345678901234567890e-30,1e0000000000000000000000000000000000000000000308]})",
  };
  const std::string alphabet = std::string("{}[]\":,\\.-+0123456789eE tnrufals") + std::string("\0\xff\xc3\xa9", 4);
  std::mt19937 rng(20261227);
  for (int round = 0; round < 4000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 5); e < edits && !t.empty(); ++e) {
      std::size_t at = rng() % t.size();
      switch (rng() % 5) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: t.erase(at, 1); break;
        case 3: t.insert(at, std::string(rng() % 60, "0123456789"[rng() % 10])); break;  // long numbers
        default: {
          std::size_t n = rng() % 300;
          t.insert(at, std::string(n, '['));
          if (rng() % 2) t.insert(std::min(t.size(), at + n + 1), std::string(n, ']'));
        }
      }
    }
    auto strict = json_text::parse_outside(t);
    auto pruned = json_text::parse_outside_pruned(t);
    if (json_text::check_outside(t)) {
      // The short form of a long number reads as the number itself does.
      auto direct = nlohmann::json::parse(t, nullptr, false);
      ASSERT_EQ(strict.is_discarded(), direct.is_discarded()) << t;
      if (!direct.is_discarded()) {
        ASSERT_EQ(strict, direct) << t;
      }
      ASSERT_EQ(json_text::parse_json_strict(t).has_value(), !direct.is_discarded()) << t;
    }
    if (!strict.is_discarded()) {
      ASSERT_EQ(pruned, strict) << t;
    } else if (json_text::check_outside(t, std::size_t(-1)) &&
               nlohmann::json::accept(t)) {
      ASSERT_FALSE(pruned.is_discarded()) << t.substr(0, 80);
    }
  }
}

}  // namespace

namespace {

// Two busy channels raced with `||`: waiting with ready() and taking with
// try_recv() loses nothing, where a losing recv() would drop its value.
// Waiters get the lock in the order they asked; a waiter that gives up
// (its wait cancelled by a deadline) leaves the queue and the lock is not lost.
TEST(JsonText, StringReaderIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // none: refused
    std::size_t end;                    // where the reader stops (past the quote, or at the fault)
  };
  const std::vector<Case> cases = {
      {R"("plain" tail)", "plain", 7},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", 18},
      {R"("\u00e9\uD83D\ude00")", "\xc3\xa9\xf0\x9f\x98\x80", 20},
      {"\"\xc3\xa9\"", "\xc3\xa9", 4},
      {R"("no end)", std::nullopt, 7},
      {"\"a\tb\"", std::nullopt, 2},                // raw control character
      {R"("\x")", std::nullopt, 2},                 // unknown escape
      {R"("\u12")", std::nullopt, 3},               // short hex
      {R"("\ud800")", std::nullopt, 7},             // lone leading surrogate
      {R"("\ud800\u0041")", std::nullopt, 13},      // leading surrogate, no trailing one
      {R"("\udc00")", std::nullopt, 7},             // lone trailing surrogate
      {"\"\xc3\"", std::nullopt, 1},                // cut UTF-8 sequence
      {"\"\xc0\xaf\"", std::nullopt, 1},            // over-long form
      {"\"\xed\xa0\x80\"", std::nullopt, 1},        // a surrogate in UTF-8
      {"nope", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = json_text::read_string(c.text, pos);
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value) << c.text;
    }
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

// Typed text may be sent in pieces that cut a surrogate pair: each half on
// its own reads as U+FFFD and the rest of the string is kept.
TEST(JsonText, StringReaderCanReplaceLoneSurrogates) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {R"("a\ud83dzz")", "a" + fffd + "zz"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},                        // the next escape is read on its own
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},  // as is a leading one that pairs
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u12")", std::nullopt},                        // what is no escape still is not
      {"\"\xed\xa0\x80\"", std::nullopt},                       // nor a surrogate written in UTF-8
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = json_text::read_string(c.text, pos, json_text::LoneSurrogate::replace);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.value) << c.text;
      EXPECT_EQ(pos, c.text.size()) << c.text;
    }
  }
}

// The kind and viewer of a text of any size, without reading its values.
TEST(JsonText, TopLevelTextsAreFoundWithoutReadingTheRest) {
  using T = std::vector<std::optional<std::string>>;
  const std::string big(3'000'000, '1');
  struct Case {
    std::string text;
    T found;
  } cases[] = {
      {R"({"type":"webrtc_offer","viewer":"v1","sdp":"x"})", {"webrtc_offer", "v1"}},
      {R"( { "x" : [{"type":"inner"},"]}\""] , "viewer" : "v\u0031" , "type" : "a" } )", {"a", "v1"}},
      {R"({"n":)" + big + R"(,"s":")" + big + R"(","viewer":"v","type":"t"})", {"t", "v"}},
      {R"({"type":"a","type":"b"})", {"b", std::nullopt}},  // the last one, as the parse takes it
      {R"({"type":"a","type":5})", {std::nullopt, std::nullopt}},
      {R"({"viewer":"v","type":)" + std::string(100000, '[') + "}", {std::nullopt, "v"}},
      {R"(["type","a"])", {std::nullopt, std::nullopt}},
      {"\xef\xbb\xbf" R"( {"type":"a"})", {"a", std::nullopt}},  // a byte-order mark first, as the parse reads it
      {" \xef\xbb\xbf" R"({"type":"a"})", {std::nullopt, std::nullopt}},  // but nowhere else
      {"\xef\xbb" R"({"type":"a"})", {std::nullopt, std::nullopt}},
      {R"({"type":"a\ud800"})", {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text::top_level_texts(c.text, {"type", "viewer"}), c.found) << c.text.substr(0, 60);
}

// A text cut short for a line ends where a letter ends: at most the bytes
// asked for, never half of a UTF-8 sequence; a byte that is not UTF-8 is a
// letter of its own.
TEST(Text, Utf8PrefixCutsWhereALetterEnds) {
  const std::string a3(3, 'a');
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {a3 + "\xc3\xa9", 4, a3},                      // two bytes across the end
      {a3 + "\xc3\xa9", 5, a3 + "\xc3\xa9"},
      {a3 + "\xe2\x82\xac", 4, a3},                 // three bytes, cut after the first
      {a3 + "\xe2\x82\xac", 5, a3},                 // and after the second
      {a3 + "\xe2\x82\xac!", 6, a3 + "\xe2\x82\xac"},
      {a3 + "\xf0\x9f\x98\x80", 6, a3},             // four bytes, cut after the third
      {a3 + "\xf0\x9f\x98\x80!", 7, a3 + "\xf0\x9f\x98\x80"},
      {a3 + "\x80\x80\x80", 5, a3 + "\x80\x80"},     // stray continuation bytes, one each
      {a3 + "\xc3" + "bc", 4, a3 + "\xc3"},           // a lead byte without its continuation
      {a3 + "\xc0\xaf" + "x", 4, a3 + "\xc0"},        // an over-long form is two bytes that are not UTF-8
      {a3 + "\xed\xa0\x80" + "x", 5, a3 + "\xed\xa0"},  // nor is a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(qm::utf8_prefix(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// One call of the log is one line: control characters inside it, which a
// name or an error text from outside may carry, are written as escapes.
TEST(Log, ControlCharactersInALineAreEscaped) {
  static std::vector<std::string> lines;
  lines.clear();
  set_line_sink([](std::string_view l) { lines.emplace_back(l); });
  err_line("rv\n2026-01-01 00:00:00.000 FORGED");
  out_line(std::string("a\rb\x1e" "c\0d\te\x7f", 10) + "\xc2\x85 \xc2\xa0 caf\xc3\xa9 \xff C:\\x");
  set_line_sink(nullptr);
  const std::string mark(1, kOwnLineMark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], mark + "rv\\x0a2026-01-01 00:00:00.000 FORGED\n");
  EXPECT_EQ(lines[1], mark + "a\\x0db\\x1ec\\x00d\\x09e\\x7f\\u0085 \xc2\xa0 caf\xc3\xa9 \xff C:\\x\n");
}

TEST_F(Rt, ServicesEndInReverseOrderAndLateOnesAreNamed) {
  ServiceSet set;
  std::mutex mu;
  std::vector<std::string> ended;
  auto waiter = [&](std::string name) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu);
    ended.push_back(name);
  };
  auto stubborn = [&]() -> Task<void> {
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
    asio::steady_timer t(co_await asio::this_coro::executor, 1s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  set.start("first", rt->executor(), waiter("first"));
  set.start("stubborn", rt->executor(), stubborn());
  set.start("last", rt->executor(), waiter("last"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(set.running(), 3u);
  auto t0 = std::chrono::steady_clock::now();
  auto late = rt->block_on(set.stop(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(late, std::vector<std::string>{"stubborn"});
  std::lock_guard lk(mu);
  EXPECT_EQ(ended, (std::vector<std::string>{"last", "first"}));
}

TEST_F(Rt, FifoLockServesInOrderAndSurvivesAbandonedWaits) {
  FifoLock lock;
  ManualClock clock;
  std::mutex mu;
  std::vector<int> order;
  auto first = asio::co_spawn(rt->executor(), lock.lock(), asio::use_future).get();
  ASSERT_TRUE(first);
  auto waiter = [&](int n) -> Task<void> {
    auto g = co_await lock.lock();
    std::lock_guard lk(mu);
    order.push_back(g ? n : -n);
  };
  auto a = asio::co_spawn(rt->executor(), waiter(1), asio::use_future);
  while (lock.waiting() < 1) std::this_thread::sleep_for(1ms);
  auto quitter = asio::co_spawn(rt->executor(), within(clock, 1s, lock.lock()), asio::use_future);
  while (lock.waiting() < 2) std::this_thread::sleep_for(1ms);
  auto b = asio::co_spawn(rt->executor(), waiter(2), asio::use_future);
  while (lock.waiting() < 3) std::this_thread::sleep_for(1ms);
  clock.advance(1s);
  EXPECT_FALSE(quitter.get().has_value());
  EXPECT_EQ(lock.waiting(), 2u);
  first.unlock();
  a.get();
  b.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(lock.held());
}

TEST_F(Rt, ReadyRacedByAwaitableOperatorsLosesNothing) {
  Chan<int> a(rt->executor()), b(rt->executor());
  constexpr int n = 5000;
  std::thread ta([&] { for (int i = 0; i < n; ++i) a.send(i); });
  std::thread tb([&] { for (int i = 0; i < n; ++i) b.send(i); });
  int got = rt->block_on([&]() -> Task<int> {
    int count = 0;
    while (count < 2 * n) {
      while (a.try_recv()) ++count;
      while (b.try_recv()) ++count;
      if (count >= 2 * n) break;
      (void)co_await (a.ready() || b.ready());
    }
    co_return count;
  }());
  ta.join();
  tb.join();
  EXPECT_EQ(got, 2 * n);
  a.close();
  EXPECT_FALSE(rt->block_on(a.ready()));
}

}  // namespace

namespace {

// A task on a strand of its own, awaited from a pool thread and raced by a
// timer that fires about when the task ends: the cancellation and the end
// meet on two threads. Asio's own co_spawn read freed memory here within a
// few hundred rounds.
Task<int> after(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return -1;
  co_return 1;
}

TEST(RunOn, ACancellationMeetingTheTasksEndOnAnotherThreadIsSafe) {
  asio::thread_pool pool(4);
  int cancelled = 0;
  for (int i = 0; i < 3000; ++i) {
    auto round = [](std::chrono::microseconds d) -> Task<int> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 200us);
      auto r = co_await (run_on(asio::make_strand(ex), after(d)) || t.async_wait(asio::use_awaitable));
      co_return r.index() == 0 ? std::get<0>(r) : 0;
    };
    int r = asio::co_spawn(asio::make_strand(pool), round(std::chrono::microseconds(150 + i % 100)), asio::use_future)
                .get();
    if (r != 1) ++cancelled;
  }
  pool.join();
  // The timer won some rounds: cancellations were sent across.
  EXPECT_GT(cancelled, 0);
}

TEST(RunOn, ValuesErrorsAndCancellationReachTheirSides) {
  asio::thread_pool pool(2);
  auto ex = asio::make_strand(pool);
  auto value = [](asio::any_io_executor other) -> Task<int> { co_return co_await run_on(other, after(1us)); };
  EXPECT_EQ(asio::co_spawn(ex, value(asio::make_strand(pool)), asio::use_future).get(), 1);
  auto throws = [](asio::any_io_executor other) -> Task<void> {
    co_await run_on(other, []() -> Task<void> {
      throw std::runtime_error("from the other strand");
      co_return;
    }());
  };
  EXPECT_THROW(asio::co_spawn(ex, throws(asio::make_strand(pool)), asio::use_future).get(), std::runtime_error);
  // A long task is cancelled on its own strand when the race is lost.
  auto raced = [](asio::any_io_executor other) -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (run_on(other, after(30s)) || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(asio::co_spawn(ex, raced(asio::make_strand(pool)), asio::use_future).get(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pool.join();
}

// Ctrl-C ends the host without destructors; the sanitizer build still finds
// what nothing holds any more, and says so in the exit code.
TEST(EndNowDeathTest, ALeakFoundAtAQuickEndMakesTheExitCodeSaySo) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the sanitizer build checks for leaks";
#else
  const auto dir = std::filesystem::temp_directory_path() / ("qm-end-now-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string report = (dir / "leak").string();
  EXPECT_EXIT(qm::end_now(0), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        // The expected report goes to a file of this test's own, so the
        // run's scan for sanitizer reports does not take it for a fault.
        __sanitizer_set_report_path(report.c_str());
        volatile int* lost = new int[64];
        lost[0] = 1;
        lost = nullptr;
        qm::end_now(0);
      },
      testing::ExitedWithCode(23), "");
  bool reported = false;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    reported = reported || text.find("LeakSanitizer") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
