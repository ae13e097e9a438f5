// A running session takes the viewer's data channel: its dispatcher answers
// on it, and the viewer's keys go through the session's own input thread to
// the injector (the input stand-in's recorder).
#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "rtc/sctp.hpp"
#include "src/input/input_lock.hpp"
#include "tests/support/datagram_pipe.hpp"
#include "tests/session/fake_peer.hpp"

namespace {

using namespace session_test;
namespace pin = platform::input;

TEST(SessionChannel, TheSessionServesTheViewersChannelAndInjectsItsInput) {
  input_lock::test_reset();
  pin::steer_virtual_screen({0, 0, 1920, 1080});
  pin::steer_foreground(std::nullopt, u"");
  (void)pin::take_sent();
  Rig rig;
  auto v = rig.start(nullptr);
  rig.settle();
  v->send(offer_text());
  ASSERT_TRUE(v->next());
  std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> dc_h;
  {
    auto p = rig.peer();
    std::lock_guard lk(p->mu);
    dc_h = p->dc_h;
  }
  ASSERT_TRUE(dc_h);

  auto [host_end, viewer_end] = rtc_test::MemEnd::pair(rig.rt->executor());
  rtc::SctpSettings hs, vs;
  hs.dtls_client = true;
  auto host = rtc::SctpAssociation::start(rig.rt->executor(), host_end, hs);
  auto viewer = rtc::SctpAssociation::start(rig.rt->executor(), viewer_end, vs);
  ASSERT_TRUE(host && viewer);
  (*host)->on_data_channel(dc_h);
  auto opened = rig.rt->block_on((*viewer)->open_channel(rtc::DataChannelInit("any label")));
  ASSERT_TRUE(opened) << opened.error().text;
  auto ch = *opened;
  auto got = std::make_shared<Lines>();
  ch->on_message([got](qm::Bytes d, bool) -> qm::Task<void> {
    got->add(std::string(d.begin(), d.end()));
    co_return;
  });
  ASSERT_TRUE(rig.rt->block_on(ch->send_text(R"({"t":"ping","n":2.5})")));
  ASSERT_TRUE(wait_until([&] { return got->count(R"({"t":"pong","n":2.5})") == 1; }));

  ASSERT_TRUE(rig.rt->block_on(ch->send_text(R"({"t":"key","down":true,"code":"KeyQ"})")));
  ASSERT_TRUE(rig.rt->block_on(ch->send_text(R"({"t":"key","down":false,"code":"KeyQ"})")));
  std::vector<pin::Record> seen;
  ASSERT_TRUE(wait_until([&] {
    for (auto& s : pin::take_sent()) seen.push_back(s.record);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen[0].vk, 'Q');
  EXPECT_EQ(seen[0].flags, 0u);
  EXPECT_EQ(seen[1].vk, 'Q');
  EXPECT_EQ(seen[1].flags, pin::KEY_UP);

  v->let_go();
  EXPECT_TRUE(rig.finished(*v));
  (*viewer)->close();
  (*host)->close();
  input_lock::test_reset();
}

}  // namespace
