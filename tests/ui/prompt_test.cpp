// The connection box's job and its timer against the stand-in box, which
// waits as MessageBoxW does until the person (the test) or the timer answers.
#include <gtest/gtest.h>

#include <future>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/notices.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "tests/ui/wait.hpp"

namespace {

using namespace notices_test;
namespace pb = platform::prompt_box;
using public_mode::LinkEvent;

std::uint64_t new_number() { return public_mode::prompt_number().fetch_add(1) + 1; }

std::optional<pb::Box> the_box() {
  std::optional<pb::Box> b;
  wait_until([&] {
    auto all = pb::open_boxes();
    if (all.size() == 1) b = all[0];
    return b.has_value();
  });
  return b;
}

struct Job {
  qm::ManualClock clock;
  std::uint64_t number = new_number();
  std::future<bool> result;
  explicit Job(std::string name = "") {
    result = std::async(std::launch::async, [this, name] { return public_mode::ask_viewer_job(name, number, &clock); });
  }
  bool answered_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

TEST(PromptBox, OnlyAYesAllows) {
  struct Case {
    pb::Answer answer;
    bool allowed;
  } cases[] = {{pb::Answer::yes, true}, {pb::Answer::no, false}, {pb::Answer::closed, false}};
  for (const auto& c : cases) {
    Job job("ann@example.com");
    auto box = the_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Quillmere connection request");
    EXPECT_EQ(box->text,
              "The Quillmere account ann@example.com wants to view and control this computer. Allow it?\n\n"
              "If you do not answer in 45 seconds, Quillmere refuses.");
    ASSERT_TRUE(pb::answer(box->id, c.answer));
    ASSERT_TRUE(job.answered_within(2s));
    EXPECT_EQ(job.result.get(), c.allowed);
    EXPECT_TRUE(pb::open_boxes().empty());
  }
}

TEST(PromptBox, UnansweredItSaysNoAfter45Seconds) {
  Job job;
  auto box = the_box();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->text.starts_with("Someone wants to view"));
  job.clock.advance(std::chrono::seconds(44));
  EXPECT_FALSE(job.answered_within(400ms));
  job.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(job.answered_within(1s));
  EXPECT_FALSE(job.result.get());
  EXPECT_TRUE(pb::open_boxes().empty());
}

TEST(PromptBox, ARequestTheProgramClosedIsAnsweredNoAndALateYesCountsAsNo) {
  {
    Job job;
    ASSERT_TRUE(the_box());
    public_mode::prompt_closed_upto().store(job.number);
    ASSERT_TRUE(job.answered_within(1s));
    EXPECT_FALSE(job.result.get());
  }
  {
    Job job;
    auto box = the_box();
    ASSERT_TRUE(box);
    public_mode::prompt_closed_upto().store(job.number);
    pb::answer(box->id, pb::Answer::yes);  // may meet the timer's No first
    ASSERT_TRUE(job.answered_within(1s));
    EXPECT_FALSE(job.result.get());
  }
  // A newer request is not closed by the older closing.
  Job job;
  auto box = the_box();
  ASSERT_TRUE(box);
  EXPECT_FALSE(job.answered_within(300ms));
  pb::answer(box->id, pb::Answer::yes);
  ASSERT_TRUE(job.answered_within(1s));
  EXPECT_TRUE(job.result.get());
}

// The pending request while its box is open: other browsers are turned away,
// the same browser's retry takes the request over.
struct SlotRig : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  qm::asio::any_io_executor ex = rt->executor();
  qm::ManualClock clock;
  qm::Chan<LinkEvent> events{ex};
  public_mode::Sender<LinkEvent> link{events};
  const std::string KEY = "0123456789abcdef0123456789abcdef";
  ~SlotRig() override {
    public_mode::close_prompt_windows();
    wait_until([] { return pb::open_boxes().empty() && public_mode::prompt_tasks_running() == 0; });
    {
      auto& slot = public_mode::pending_prompt();
      std::lock_guard lk(slot.mu);
      slot.pending.reset();
    }
    rt->shutdown();
  }
  int attach(const std::string& key, const std::string& viewer) {
    auto& slot = public_mode::pending_prompt();
    std::lock_guard lk(slot.mu);
    return public_mode::attach_prompt(slot, key, viewer, link);
  }
  std::optional<LinkEvent> event() {
    for (int i = 0; i < 500; ++i) {
      if (auto e = events.try_recv()) return e;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST_F(SlotRig, ASecondRequestWhileTheBoxIsOpenDoesNotOpenAnother) {
  EXPECT_EQ(attach(KEY, "v1"), 0);
  public_mode::open_prompt(ex, &clock, KEY, "v1", "", link);
  auto box = the_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(attach(KEY, "v1"), 1);                                  // the same viewer again
  EXPECT_EQ(attach("", "v2"), 2);                                   // another browser without a key
  EXPECT_EQ(attach("ffffffffffffffffffffffffffffffff", "v3"), 2);   // another browser
  EXPECT_EQ(attach(KEY, "v4"), 1);                                  // the same browser, reloaded
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pb::open_boxes().size(), 1u);
  pb::answer(box->id, pb::Answer::yes);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->viewer, "v4");
  EXPECT_TRUE(e->allowed);
  EXPECT_EQ(attach(KEY, "v5"), 0);  // answered: the slot is free
}

}  // namespace
