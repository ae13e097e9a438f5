// Website control calls: the reply forms, admission (the end-to-end rule and
// the limit of calls in flight), the one FIFO control lock and its time
// limits, and the settings check.
#include <gtest/gtest.h>

#include "tests/support/viewers_rig.hpp"

namespace viewers_test {
namespace {

using public_mode::FlightSlot;

TEST(ControlForms, RepliesAreExact) {
  EXPECT_EQ(public_mode::vell_error_json("a", "off"), R"({"error":"off","id":"a","ok":false,"type":"vell"})");
  EXPECT_EQ(public_mode::vell_busy_json("a"), R"({"err":"busy","error":"busy","id":"a","ok":false,"type":"vell"})");
  EXPECT_EQ(public_mode::call_id(json{{"id", 5}}), "");
  EXPECT_EQ(public_mode::call_id(json{{"type", "click"}}), "");
  auto status = json::parse(public_mode::vell_status_json("s", 2, 1'800'000'000'000));
  EXPECT_EQ(status["link"], "relay");
  EXPECT_TRUE(status["image"].is_null());
  EXPECT_EQ(json::parse(public_mode::vell_status_json("s", 1, 1'800'000'000'000))["link"], "direct");
  EXPECT_EQ(json::parse(public_mode::vell_status_json("s", 7, 1'800'000'000'000))["link"], "none");
}

TEST(ControlForms, KindsAndLimits) {
  using std::chrono::nanoseconds;
  EXPECT_FALSE(public_mode::needs_e2e("help", false));
  EXPECT_FALSE(public_mode::needs_e2e("status", false));
  EXPECT_TRUE(public_mode::needs_e2e("click", false));
  EXPECT_TRUE(public_mode::needs_e2e("", false));
  EXPECT_FALSE(public_mode::needs_e2e("click", true));

  struct Case {
    const char* kind;
    nanoseconds age;
    bool over;
  } cases[] = {
      {"click", 8s, false},        {"click", 8s + nanoseconds(1), true}, {"help", 9s, true},
      {"batch", 19500ms, false},   {"batch", 20s + nanoseconds(1), true}, {"ui", 15s, false},
      {"uifocus", 16s, true},      {"wait", 34s, false},                  {"wait", 35s, true},
      {"nothing", 8s, false},      {"nothing", 9s, true},                 {"status", 1000s, false},
  };
  for (auto& c : cases) EXPECT_EQ(public_mode::op_time_limit(c.kind, c.age), c.over) << c.kind;
}

TEST(ControlForms, InfoListsLinkedEmailsElseAccountEmails) {
  auto rt = *qm::Runtime::create(1);
  public_mode::Saved s;
  s.accounts = {{"", "t1", ""}, {"a@x", "t2", ""}, {"b@x", "t3", ""}};
  s.ask_view = true;
  s.agent = false;
  s.sharing = true;
  public_mode::AppState app(rt->executor(), "k", s);
  EXPECT_EQ(public_mode::vell_info_json(app, "q"),
            R"({"accounts":["a@x","b@x"],"ask":true,"id":"q","ok":true,"programs":false,"sharing":true,"type":"vell"})");
  public_mode::lock_saved(app)->linked_emails = {"only@x"};
  EXPECT_EQ(json::parse(public_mode::vell_info_json(app, ""))["accounts"], json::array({"only@x"}));
  rt->shutdown();
}

// Admission as the link does it, with the replies collected.
struct Admitted {
  ControlRig& rig;
  qm::Chan<std::string> texts{rig.ex()};
  public_mode::Sender<std::string> sender{texts};

  void plain(json msg) { public_mode::admit_control_call(rig.ex(), msg, rig.app, rig.ptr(), sender); }
  std::optional<json> next(std::chrono::milliseconds limit = 10s) {
    auto t = run_sync(rig.ex(), [](qm::Chan<std::string> c) -> qm::Task<std::optional<std::string>> {
      co_return co_await c.recv();
    }(texts), limit);
    if (!t || !*t) return std::nullopt;
    return json::parse(**t);
  }
};

TEST(ControlCalls, PlainKindsNeedEndToEndUnlessAllowed) {
  ControlRig rig;
  public_mode::test_forget_banner_watchdog();
  Admitted a{rig};
  a.plain({{"type", "click"}, {"id", "c"}});
  EXPECT_EQ(a.next(), json::parse(R"({"error":"plain","id":"c","ok":false,"type":"vell"})"));
  EXPECT_EQ(public_mode::calls_in_flight().load(), 0u);
  EXPECT_EQ(rig.err.count("Quillmere: refused a website call that was not end-to-end encrypted."), 1u);

  a.plain({{"type", "status"}, {"id", "s"}});
  EXPECT_EQ((*a.next())["sharing"], true);
  a.plain({{"type", "help"}, {"id", "h"}});
  EXPECT_EQ((*a.next())["ran"], "help");

  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  a.plain({{"type", "click"}, {"id", 7}});
  EXPECT_EQ(*a.next(), json::parse(R"({"id":"","ok":true,"ran":"click","type":"vell"})"));
  EXPECT_EQ(rig.banner_shown.load(), 2);
  EXPECT_EQ(rig.watchdogs.load(), 1);  // started by the first call that showed the banner, once
  EXPECT_EQ(rig.hide_deadline.load(), rig.now_ms() + 20'000);
}

TEST(ControlCalls, NinthCallInFlightIsBusyAndEveryPlaceComesBack) {
  ControlRig rig(true);
  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  Admitted a{rig};
  // "wait" runs without the lock, so eight of them can all be running.
  for (int i = 0; i < 8; ++i) a.plain({{"type", "wait"}, {"id", std::to_string(i)}});
  ASSERT_TRUE(rig.exec->wait_running(8));
  EXPECT_EQ(public_mode::calls_in_flight().load(), 8u);
  a.plain({{"type", "status"}, {"id", "9"}});
  EXPECT_EQ(a.next(), json::parse(R"({"err":"busy","error":"busy","id":"9","ok":false,"type":"vell"})"));
  EXPECT_EQ(public_mode::calls_in_flight().load(), 8u);
  // End-to-end calls count against the same limit.
  public_mode::admit_e2e_call(rig.ex(), json{{"type", "e2e"}, {"id", "e"}}, rig.app, rig.ptr(), a.sender);
  EXPECT_EQ((*a.next())["error"], "busy");

  rig.exec->release_all();
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.insert((*a.next()).value("id", ""));
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_TRUE(wait_until([] { return public_mode::calls_in_flight().load() == 0; }));
}

TEST(ControlCalls, OneLockInOrderWithTimeLimitsCountedFromReceipt) {
  ControlRig rig(true);
  Admitted a{rig};
  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  a.plain({{"type", "click"}, {"id", "first"}});
  ASSERT_TRUE(rig.exec->wait_running(1));
  // Queued behind the running call, in this order.
  std::size_t queued = 0;
  for (const char* k : {"click", "batch", "ui"}) {
    a.plain({{"type", k}, {"id", std::string(k) == "click" ? "late" : k}});
    ASSERT_TRUE(wait_until([&] { return public_mode::control_lock().waiting() == queued + 1; }));
    ++queued;
  }
  // "status" never waits for the lock, and needs neither switch.
  rig.settings([](public_mode::Saved& s) { s.website_api = false; });
  a.plain({{"type", "status"}, {"id", "s"}});
  EXPECT_EQ((*a.next())["id"], "s");
  rig.settings([](public_mode::Saved& s) { s.website_api = true; });

  // "late" waited 9 s in all: too long for a click; the batch and the ui
  // call are within their limits.
  rig.clock.advance(9s);
  rig.exec->release_all();
  std::map<std::string, json> replies;
  for (int i = 0; i < 4; ++i) {
    auto r = a.next();
    ASSERT_TRUE(r);
    replies[(*r)["id"]] = *r;
  }
  EXPECT_EQ(replies["first"]["ran"], "click");
  EXPECT_EQ(replies["late"], json::parse(R"({"err":"busy","error":"busy","id":"late","ok":false,"type":"vell"})"));
  EXPECT_EQ(replies["batch"]["ran"], "batch");
  EXPECT_EQ(replies["ui"]["ran"], "ui");
  EXPECT_EQ(rig.exec->calls(), 3u);
  EXPECT_FALSE(public_mode::control_lock().held());
}

TEST(ControlCalls, SwitchesAreCheckedForEveryKindButStatus) {
  ControlRig rig;
  Admitted a{rig};
  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  struct Case {
    bool sharing, api;
    const char* kind;
    const char* word;
  } cases[] = {{true, false, "help", "off"}, {false, true, "help", "sharing"}, {false, false, "wait", "sharing"}};
  for (auto& c : cases) {
    rig.settings([&](public_mode::Saved& s) {
      s.sharing = c.sharing;
      s.website_api = c.api;
    });
    a.plain({{"type", c.kind}, {"id", "x"}});
    EXPECT_EQ((*a.next())["error"], c.word) << c.kind;
  }
  EXPECT_EQ(rig.err.count("Quillmere: the website asked for control, and it is off."), 3u);
  EXPECT_EQ(rig.banner_shown.load(), 0);
  EXPECT_EQ(rig.exec->calls(), 0u);
}

TEST(ControlCalls, AWaitLetsOtherCallsRun) {
  ControlRig rig(true);
  Admitted a{rig};
  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  a.plain({{"type", "wait"}, {"id", "w"}});
  ASSERT_TRUE(rig.exec->wait_running(1));
  EXPECT_FALSE(public_mode::control_lock().held());
  a.plain({{"type", "click"}, {"id", "c"}});
  ASSERT_TRUE(rig.exec->wait_running(2));
  rig.exec->release_all();
  std::set<std::string> got{(*a.next())["id"], (*a.next())["id"]};
  EXPECT_EQ(got, (std::set<std::string>{"w", "c"}));
}

TEST(ControlCalls, ACancelledCallGivesItsPlaceAndTheLockBack) {
  ControlRig rig(true);
  Admitted a{rig};
  rig.settings([](public_mode::Saved& s) { s.allow_plain = true; });
  a.plain({{"type", "click"}, {"id", "holder"}});
  ASSERT_TRUE(rig.exec->wait_running(1));

  // A call that waits for the lock, then is cancelled.
  asio::cancellation_signal cancel;
  auto slot = FlightSlot::take();
  ASSERT_TRUE(slot);
  EXPECT_EQ(public_mode::calls_in_flight().load(), 2u);
  asio::co_spawn(rig.ex(),
                 public_mode::control_task(rig.clock.now(), json{{"type", "click"}, {"id", "gone"}}, rig.app, rig.ptr(), a.sender,
                                           std::move(*slot)),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::this_thread::sleep_for(100ms);
  asio::post(rig.ex(), [&] { cancel.emit(asio::cancellation_type::terminal); });

  // The cancelled wait gives up without acting.
  auto gone = a.next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, json::parse(R"({"err":"busy","error":"busy","id":"gone","ok":false,"type":"vell"})"));
  EXPECT_TRUE(wait_until([] { return public_mode::calls_in_flight().load() == 1; }));
  rig.exec->release_all();
  EXPECT_EQ((*a.next())["id"], "holder");
  // Nothing is left holding the lock or a place.
  a.plain({{"type", "click"}, {"id", "after"}});
  EXPECT_EQ((*a.next())["ran"], "click");
  EXPECT_TRUE(wait_until([] { return public_mode::calls_in_flight().load() == 0; }));
  EXPECT_EQ(rig.exec->calls(), 2u);
}

}  // namespace
}  // namespace viewers_test
