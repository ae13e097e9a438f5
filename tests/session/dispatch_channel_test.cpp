// A viewer's data channel over our own SCTP on an in-memory pipe: its
// pointer, key and text messages go through the dispatcher and the input
// thread to the injector (the recorder natively; under wine a window of this
// program receives them for real).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.hpp"
#include "platform/input.hpp"
#include "rtc/sctp.hpp"
#include "src/input/input_lock.hpp"
#include "src/session/dispatch.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"
#include "tests/session/dispatch_window.hpp"
#include "tests/support/channel_rig.hpp"
#include "tests/support/waits.hpp"

namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;

using test_support::wait_until;

class Recorded final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string t) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(t));
    co_return qm::ok();
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

struct Replies {
  std::mutex mu;
  std::vector<std::string> got;
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

TEST(DispatchChannel, AViewersPointerKeysAndTextReachTheInjector) {
  input_lock::test_reset();
  peer::set_input_owner(std::nullopt);
  dispatch_test::InputTarget target;  // the recorder, or a window in front
  auto rt = std::move(*qm::Runtime::create(3));

  auto ctx = test_support::channel_context();
  ctx->input_rect = std::make_shared<input::PictureArea>(target.area());
  {
    auto a = target.area();
    std::lock_guard lk(ctx->picture_rect->mu);
    ctx->picture_rect->left = a.left;
    ctx->picture_rect->top = a.top;
    ctx->picture_rect->width = a.width;
    ctx->picture_rect->height = a.height;
  }
  auto thread = input::start_input_thread(ctx->input, input::InputInjector(ctx->input_rect));
  ASSERT_TRUE(thread);

  auto opened = test_support::open_viewer_channel(*rt, ctx, "vell-input");
  ASSERT_TRUE(opened) << opened.error().text;
  auto ch = opened->channel;
  auto replies = std::make_shared<Replies>();
  ch->on_message([replies](qm::Bytes d, bool) -> qm::Task<void> {
    std::lock_guard lk(replies->mu);
    replies->got.emplace_back(d.begin(), d.end());
    co_return;
  });
  ASSERT_TRUE(wait_until([&] { return ctx->slot->get() != nullptr; }));

  // A ping as text and one as binary bytes: both are answered.
  ASSERT_TRUE(rt->block_on(ch->send_text(R"({"t":"ping","n":3})")));
  std::string bin = R"({"t":"ping","n":4.25})";
  ASSERT_TRUE(rt->block_on(ch->send_binary(qm::Bytes(bin.begin(), bin.end()))));
  ASSERT_TRUE(wait_until([&] { return replies->size() == 2; }));
  {
    std::lock_guard lk(replies->mu);
    EXPECT_EQ(replies->got, (std::vector<std::string>{R"({"t":"pong","n":3})", R"({"t":"pong","n":4.25})"}));
  }

  const std::vector<std::string> texts = {
      R"({"t":"move","x":0.25,"y":0.5})",
      R"({"t":"down","x":0.25,"y":0.5,"b":0})",
      R"({"t":"up","x":0.25,"y":0.5,"b":0})",
      R"({"t":"key","down":true,"code":"KeyQ"})",
      R"({"t":"key","down":false,"code":"KeyQ"})",
      R"({"t":"text","s":"hi"})",
  };
  for (auto& t : texts) ASSERT_TRUE(rt->block_on(ch->send_text(t)));
  EXPECT_TRUE(target.saw_all()) << target.describe();

  // A second viewer typing now is told whose window is in front (the title
  // is read from the system) and waits its turn.
  auto other = std::make_shared<peer::ChannelContext>(*ctx);
  other->session = 2;
  other->busy_stamp = std::make_shared<peer::BusyStamp>();
  other->input = std::make_shared<input::InputPipe>();
  auto quiet = std::make_shared<Recorded>();
  auto told = std::make_shared<Recorded>();
  rt->block_on(peer::handle_channel_message(ctx, quiet, R"({"t":"text","s":""})"));
  auto t0 = std::chrono::steady_clock::now();
  rt->block_on(peer::handle_channel_message(other, told, R"({"t":"text","s":""})"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(told->sent, std::vector<std::string>{R"({"t":"busy","title":"dispatch test"})"});
  EXPECT_TRUE(quiet->sent.empty());

  ctx->input->stop();
  thread->join();
  opened->viewer->close();
  opened->host->close();
  ctx->slot->clear();
  std::this_thread::sleep_for(20ms);
  rt->shutdown();
  peer::set_input_owner(std::nullopt);
  input_lock::test_reset();
}

// What is held down now. Under wine the system's own key and button state;
// natively what the recorder saw pressed and not yet released.
class Held {
 public:
  static constexpr std::uint16_t kKeys[] = {163, 165, 160};  // ControlRight, AltRight, ShiftLeft
#ifdef _WIN32
  bool key(std::uint16_t vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }
  bool right_button() { return (GetAsyncKeyState(VK_RBUTTON) & 0x8000) != 0; }
#else
  bool key(std::uint16_t vk) {
    take();
    return keys_.contains(vk);
  }
  bool right_button() {
    take();
    return right_;
  }

 private:
  void take() {
    for (auto& s : pin::take_sent()) {
      const auto& r = s.record;
      if (r.mouse) {
        if (r.flags & pin::MOUSE_RIGHTDOWN) right_ = true;
        if (r.flags & pin::MOUSE_RIGHTUP) right_ = false;
      } else if (!(r.flags & pin::KEY_UNICODE)) {
        if (r.flags & pin::KEY_UP) keys_.erase(r.vk);
        else keys_.insert(r.vk);
      }
    }
  }
  std::set<std::uint16_t> keys_;
  bool right_ = false;
#endif
 public:
  bool all() {
    bool all = right_button();
    for (auto vk : kKeys) all = key(vk) && all;
    return all;
  }
  bool none() {
    bool any = right_button();
    for (auto vk : kKeys) any = key(vk) || any;
    return !any;
  }
};

TEST(DispatchChannel, AViewerThatClosesItsChannelHoldsNothingWhileTheSessionGoesOn) {
  input_lock::test_reset();
  peer::set_input_owner(std::nullopt);
  dispatch_test::InputTarget target;
  auto rt = std::move(*qm::Runtime::create(3));
  auto ctx = test_support::channel_context();
  ctx->input_rect = std::make_shared<input::PictureArea>(target.area());
  auto thread = input::start_input_thread(ctx->input, input::InputInjector(ctx->input_rect));
  ASSERT_TRUE(thread);
  auto opened = test_support::open_viewer_channel(*rt, ctx, "vell-input");
  ASSERT_TRUE(opened) << opened.error().text;
  auto ch = opened->channel;
  ASSERT_TRUE(wait_until([&] { return ctx->slot->get() != nullptr; }));

  Held held;
  // The button first: the window it lands on takes the keyboard focus, and
  // under wine keys pressed before that settles are let go by wine itself.
  ASSERT_TRUE(rt->block_on(ch->send_text(R"({"t":"down","x":0.5,"y":0.5,"b":2})")));
  ASSERT_TRUE(wait_until([&] { return held.right_button(); })) << "the press did not land";
  std::this_thread::sleep_for(500ms);
  for (const char* code : {"ControlRight", "AltRight", "ShiftLeft"})
    ASSERT_TRUE(rt->block_on(ch->send_text(std::string(R"({"t":"key","down":true,"code":")") + code + "\"}")));
  ASSERT_TRUE(wait_until([&] { return held.all(); })) << "the presses did not land";
  // Still held a while later: nothing but the channel's end lets them go.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(held.all());

  // The viewer closes its channel; the session, its association and its
  // input thread go on.
  ch->close();
  EXPECT_TRUE(wait_until([&] { return held.none(); }, 3s)) << "still held after the channel closed";
  EXPECT_TRUE(thread->joinable());

  ctx->input->stop();
  thread->join();
  opened->viewer->close();
  opened->host->close();
  ctx->slot->clear();
  std::this_thread::sleep_for(20ms);
  rt->shutdown();
  peer::set_input_owner(std::nullopt);
  input_lock::test_reset();
}

}  // namespace
