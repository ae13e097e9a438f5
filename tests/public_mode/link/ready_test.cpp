// The website's "ready": relay servers and linked accounts as the link reads
// them, and the connection prompt's slot and table as the link uses them.
#include <gtest/gtest.h>

#include "platform/notices.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/public_mode/link/site_ready.hpp"
#include "tests/support/viewers_rig.hpp"

namespace viewers_test {
namespace {

using public_mode::IceServer;

json server(json urls, std::string user = "u", std::string cred = "c") {
  return {{"urls", urls}, {"username", user}, {"credential", cred}};
}

TEST(Ready, RelayServersAreCheckedOneByOne) {
  auto read = [](const json& v) { return public_mode::read_ice_servers(&v); };
  EXPECT_TRUE(public_mode::read_ice_servers(nullptr).empty());
  EXPECT_TRUE(read(json::object()).empty());

  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back(server("turn:h" + std::to_string(i)));
  EXPECT_EQ(read(six).size(), 4u);
  // Only the first four elements are looked at, even when some are skipped.
  json skipped = {5, server("stun:x"), server("turn:a"), server("turn:b"), server("turn:c")};
  EXPECT_EQ(read(skipped).size(), 2u);

  json urls = {" TURN:Caps.test ", "stun:x", "turn:a b", "turn:" + std::string(196, 'x'), "turn:", 7,
               "turns:t", "turn:5", "turn:6"};
  auto got = read(json::array({server(urls, "  user  ", "cred ")}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (IceServer{{"TURN:Caps.test", "turn:", "turns:t", "turn:5"}, "user", "cred "}));
  EXPECT_EQ(read(json::array({server("turn:" + std::string(195, 'x'))}))[0].urls[0].size(), 200u);

  for (auto bad : {server("turn:a", "", "c"), server("turn:a", "u", ""), server("turn:a", "u\nv", "c"),
                   server("turn:a", "u", "c\r"), server("turn:a", std::string(129, 'u'), "c"),
                   server("turn:a", "u", std::string(257, 'c')), server(5), server(json::array({"stun:a"})),
                   server("turn:a\xe2\x80\x83" "b")})
    EXPECT_TRUE(read(json::array({bad})).empty()) << bad.dump();
  EXPECT_EQ(read(json::array({server("turn:a", std::string(128, 'u'), std::string(256, 'c'))})).size(), 1u);
}

TEST(Ready, LinkedEmailsAndTheAccountWithoutOne) {
  EXPECT_EQ(public_mode::read_linked_emails(json{" Ann@Example.COM ", 5, "", "  ", "\u00c9VA@\u0394\u03a9.GR"}),
            (std::vector<std::string>{"ann@example.com", "\u00e9va@\u03b4\u03c9.gr"}));
  std::vector<public_mode::LinkedAccount> accounts{{"x@y", "t", ""}, {"", "other", ""}, {"", "t", ""}};
  EXPECT_EQ(public_mode::find_account_without_email(accounts, "t"), &accounts[2]);
  EXPECT_EQ(public_mode::find_account_without_email(accounts, "none"), nullptr);
  EXPECT_TRUE(public_mode::is_ascii(std::string(42, 'a')));
  EXPECT_FALSE(public_mode::is_ascii("caf\xc3\xa9"));
}

TEST(Prompt, EngageFieldsAreReadStrictly) {
  auto key = [](json v) { return public_mode::read_retry_key(&v); };
  EXPECT_EQ(key("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key("0123456789ABCDEF0123456789abcdef"), "");
  EXPECT_EQ(key("0123456789abcdef0123456789abcde"), "");
  EXPECT_EQ(key("0123456789abcdef0123456789abcdef0"), "");
  EXPECT_EQ(key(5), "");
  auto name = [](json v) { return public_mode::requester_name(&v); };
  EXPECT_EQ(name("Ann Lee <ann@x.test>"), "AnnLee<ann@x.test>");
  EXPECT_EQ(name("no at sign"), "");
  EXPECT_EQ(name(std::string(130, 'a') + "@x"), "");  // the at sign is past the 120 kept
  EXPECT_EQ(name(true), "");
}

struct PromptRig : ::testing::Test {
  ControlRig rig;
  qm::Chan<public_mode::LinkEvent> events{rig.ex()};
  public_mode::Sender<public_mode::LinkEvent> link{events};
  ~PromptRig() override {
    // Closed as the program closes a request: the box's timer answers No
    // until the box has returned.
    public_mode::prompt_closed_upto().store(public_mode::prompt_number().load());
    public_mode::close_prompt_windows();
    wait_until([] { return public_mode::prompt_tasks_running() == 0; });
    auto& slot = public_mode::pending_prompt();
    std::lock_guard lk(slot.mu);
    slot.pending.reset();
    public_mode::forget_allowed();
  }
  std::optional<platform::prompt_box::Box> shown(std::size_t n = 1) {
    std::optional<platform::prompt_box::Box> p;
    wait_until([&] {
      auto all = platform::prompt_box::open_boxes();
      if (all.size() == n) p = all.back();
      return p.has_value();
    });
    return p;
  }
  std::optional<public_mode::LinkEvent> event() {
    auto e = run_sync(rig.ex(), [](qm::Chan<public_mode::LinkEvent> c) -> qm::Task<std::optional<public_mode::LinkEvent>> {
      co_return co_await c.recv();
    }(events), 2s);
    return e ? *e : std::nullopt;
  }
  bool slot_empty() {
    auto& slot = public_mode::pending_prompt();
    std::lock_guard lk(slot.mu);
    return !slot.pending;
  }
  std::size_t allowances() {
    auto& t = public_mode::allowed_retries();
    std::lock_guard lk(t.mu);
    return t.list.size();
  }
};

TEST_F(PromptRig, AWithdrawnRequestWithAKeyStaysOpen15SecondsAndItsYesIsKept) {
  public_mode::open_prompt(rig.ex(), &rig.clock, "k1", "v1", "", link);
  auto p = shown();
  ASSERT_TRUE(p);
  public_mode::settle_prompt_for(std::string("v1"), link);
  EXPECT_FALSE(slot_empty());
  rig.clock.advance(14s);
  ASSERT_TRUE(platform::prompt_box::answer(p->id, platform::prompt_box::Answer::yes));
  // Nothing goes to the link, but the Yes lets the next retry in.
  EXPECT_FALSE(event());
  EXPECT_TRUE(wait_until([&] { return allowances() == 1; }));
  std::map<std::string, public_mode::SessionEntry> sessions;
  std::set<std::string> waiting;
  auto& t = public_mode::allowed_retries();
  std::lock_guard lk(t.mu);
  EXPECT_TRUE(public_mode::take_recent_allowance(t, "k1", rig.clock.now(), sessions, waiting));
  EXPECT_FALSE(public_mode::take_recent_allowance(t, "k1", rig.clock.now(), sessions, waiting));
}

TEST_F(PromptRig, WithoutAKeyAWithdrawalClosesAtOnceAndALateYesIsNo) {
  public_mode::open_prompt(rig.ex(), &rig.clock, "", "v1", "", link);
  ASSERT_TRUE(shown());
  public_mode::settle_prompt_for(std::string("v1"), link);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(wait_until([] { return platform::prompt_box::open_boxes().empty(); }));

  // A detached request nobody answers is closed after 15 s.
  public_mode::open_prompt(rig.ex(), &rig.clock, "k2", "v2", "", link);
  ASSERT_TRUE(shown());
  public_mode::settle_prompt_for(std::nullopt, link);  // the link ends
  // The box's own timer polls the clock; the delayed close sleeps on it.
  EXPECT_TRUE(wait_until([&] { return rig.clock.sleepers() >= 1; }));
  rig.clock.advance(15s);
  EXPECT_TRUE(wait_until([&] { return slot_empty() && platform::prompt_box::open_boxes().empty(); }));
  EXPECT_EQ(allowances(), 0u);
}

TEST_F(PromptRig, TheTableKeepsTheEightNewestYesAnswers) {
  for (int i = 0; i < 9; ++i) {
    std::string key = "key" + std::to_string(i);
    public_mode::open_prompt(rig.ex(), &rig.clock, key, "v", "", link);
    auto p = shown();
    ASSERT_TRUE(p);
    platform::prompt_box::answer(p->id, platform::prompt_box::Answer::yes);
    auto e = event();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->allowed);
    EXPECT_TRUE(wait_until([] { return platform::prompt_box::open_boxes().empty(); }));
  }
  auto& t = public_mode::allowed_retries();
  std::lock_guard lk(t.mu);
  ASSERT_EQ(t.list.size(), 8u);
  EXPECT_EQ(t.list.front().retry_key, "key1");
  // An allowance 90 s old is gone; one whose viewer is still connected is
  // passed over.
  std::map<std::string, public_mode::SessionEntry> sessions;
  sessions["v"];
  std::set<std::string> waiting;
  EXPECT_FALSE(public_mode::take_recent_allowance(t, "key8", rig.clock.now(), sessions, waiting));
  rig.clock.advance(90s);
  sessions.clear();
  EXPECT_FALSE(public_mode::take_recent_allowance(t, "key8", rig.clock.now(), sessions, waiting));
  EXPECT_TRUE(t.list.empty());
}

}  // namespace
}  // namespace viewers_test
