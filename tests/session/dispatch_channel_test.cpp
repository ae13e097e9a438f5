// A viewer's data channel over our own SCTP on an in-memory pipe: its
// pointer, key and text messages go through the dispatcher and the input
// thread to the injector (the recorder natively; under wine a window of this
// program receives them for real).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.hpp"
#include "platform/capture.hpp"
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
namespace pc = platform::capture;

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

// What the system saw of one key or button: whether it is down now, and how
// often it went up since the last `forget`. Under wine the system's own key
// state and the messages a window in front got; natively the recorder.
class Seen {
 public:
  struct What {
    bool button = false;
    std::uint16_t vk = 0;  // a key's, or a button's VK_LBUTTON/VK_RBUTTON/VK_MBUTTON
  };
  static constexpr std::uint16_t kLeft = 1, kRight = 2, kMiddle = 4;

  input::Rect area() const {
#ifdef _WIN32
    auto a = win_.area();
    return {a.left, a.top, a.width, a.height};
#else
    return {0, 0, 1920, 1080};
#endif
  }

#ifdef _WIN32
  bool down(What w) { return (GetAsyncKeyState(w.vk) & 0x8000) != 0; }
  int ups(What w) {
    int n = 0;
    auto seen = win_.seen();
    for (std::size_t i = mark_; i < seen.size(); ++i) {
      UINT m = seen[i].msg;
      if (w.button) {
        n += (w.vk == kLeft && m == WM_LBUTTONUP) || (w.vk == kRight && m == WM_RBUTTONUP) ||
             (w.vk == kMiddle && m == WM_MBUTTONUP);
      } else if (w.vk == 'Q') {
        n += m == WM_KEYUP && seen[i].w == 'Q';
      }
    }
    return n;
  }
  // The character the window got since `forget`, with WM_SYSCHAR for an
  // Alt chord.
  bool got_char(UINT msg, WPARAM c) {
    auto seen = win_.seen();
    for (std::size_t i = mark_; i < seen.size(); ++i)
      if (seen[i].msg == msg && seen[i].w == c) return true;
    return false;
  }
  void forget() { mark_ = win_.seen().size(); }
  // Only the buttons and the plain key are counted from the window's
  // messages: a modifier's up comes as the system pleases (WM_KEYUP or
  // WM_SYSKEYUP, generic or sided), and its chord's character tells more.
  static bool counts_ups(What w) { return w.button || w.vk == 'Q'; }

 private:
  wine_window::FrontWindow win_{L"dispatch hold test"};
  std::size_t mark_ = 0;
#else
  Seen() {
    pin::steer_virtual_screen({0, 0, 1920, 1080});
    pin::steer_foreground(std::nullopt, u" dispatch test ");
    pin::refuse_next(0);
    (void)pin::take_sent();
  }
  bool down(What w) {
    take();
    return w.button ? buttons_.contains(w.vk) : keys_.contains(w.vk);
  }
  int ups(What w) {
    take();
    int n = 0;
    for (auto& r : since_) {
      if (w.button && r.mouse) n += (r.flags & up_flag(w.vk)) != 0;
      if (!w.button && !r.mouse && !(r.flags & pin::KEY_UNICODE) && r.vk == w.vk) n += (r.flags & pin::KEY_UP) != 0;
    }
    return n;
  }
  // Natively the chord is the order of the records: the letter went down
  // while the modifier was still down.
  bool chord(std::uint16_t modifier, std::uint16_t letter) {
    take();
    bool held = false;
    for (auto& r : since_) {
      if (r.mouse || (r.flags & pin::KEY_UNICODE)) continue;
      if (r.vk == modifier) held = !(r.flags & pin::KEY_UP);
      if (r.vk == letter && !(r.flags & pin::KEY_UP)) return held;
    }
    return false;
  }
  void forget() {
    take();
    since_.clear();
  }
  static bool counts_ups(What) { return true; }

 private:
  static std::uint32_t up_flag(std::uint16_t b) {
    return b == kLeft ? pin::MOUSE_LEFTUP : b == kRight ? pin::MOUSE_RIGHTUP : pin::MOUSE_MIDDLEUP;
  }
  void take() {
    for (auto& s : pin::take_sent()) {
      const auto& r = s.record;
      since_.push_back(r);
      if (r.mouse) {
        for (std::uint16_t b : {kLeft, kRight, kMiddle}) {
          std::uint32_t dn = b == kLeft ? pin::MOUSE_LEFTDOWN : b == kRight ? pin::MOUSE_RIGHTDOWN : pin::MOUSE_MIDDLEDOWN;
          if (r.flags & dn) buttons_.insert(b);
          if (r.flags & up_flag(b)) buttons_.erase(b);
        }
      } else if (!(r.flags & pin::KEY_UNICODE)) {
        if (r.flags & pin::KEY_UP) keys_.erase(r.vk);
        else keys_.insert(r.vk);
      }
    }
  }
  std::set<std::uint16_t> keys_, buttons_;
  std::vector<pin::Record> since_;
#endif
};

std::string key_text(const char* code, bool down) {
  return std::string(R"({"t":"key","down":)") + (down ? "true" : "false") + R"(,"code":")" + code + "\"}";
}

TEST(DispatchChannel, AnotherChannelsCloseLetsGoOfNothingTheViewerHolds) {
  input_lock::test_reset();
  peer::set_input_owner(std::nullopt);
  Seen seen;
  auto rt = std::move(*qm::Runtime::create(3));
  auto ctx = test_support::channel_context();
  ctx->input_rect = std::make_shared<input::PictureArea>(seen.area());
  auto thread = input::start_input_thread(ctx->input, input::InputInjector(ctx->input_rect));
  ASSERT_TRUE(thread);
  auto opened = test_support::open_viewer_channel(*rt, ctx, "vell-input");
  ASSERT_TRUE(opened) << opened.error().text;
  auto ch = opened->channel;
  auto send = [&](const std::string& t) { ASSERT_TRUE(rt->block_on(ch->send_text(t))) << t; };
  // A click first: the window it lands on takes the keyboard focus.
  send(R"({"t":"down","x":0.5,"y":0.5,"b":0})");
  send(R"({"t":"up","x":0.5,"y":0.5,"b":0})");
  std::this_thread::sleep_for(500ms);

  // The other channels a viewer opens beside its input, each with what it
  // carries; each is opened and closed while something is held.
  struct Other {
    const char* label;
    std::string text;
  };
  const std::vector<Other> others = {
      {"download", R"({"t":"get","id":7,"path":"no such file here"})"},
      {"upload", R"({"t":"put","id":8,"name":"x.txt","size":1})"},
      {"file", R"({"t":"dir","id":9,"path":"no such folder here"})"},
      {"clipboard", R"({"t":"clip","dir":"get"})"},
      {"", R"({"t":"ping","n":1})"},
  };
  auto open_and_close = [&](const Other& o) {
    rtc::DataChannelInit init(o.label);
    auto other = rt->block_on(opened->viewer->open_channel(std::move(init)));
    ASSERT_TRUE(other) << o.label;
    ASSERT_TRUE(rt->block_on((*other)->send_text(o.text))) << o.label;
    (*other)->close();
    ASSERT_TRUE(wait_until([&] { return (*other)->state() == rtc::DataChannel::State::closed; }, 5s)) << o.label;
    // The host's end has closed too by now; a release would follow at once.
    std::this_thread::sleep_for(250ms);
  };

  using W = Seen::What;
  struct Held {
    const char* name;
    W what;
    std::vector<std::string> press;
    std::vector<std::string> finish;  // the viewer's own end of it
    std::uint16_t letter = 0;         // a chord's: the modifier still held when it goes down
#ifdef _WIN32
    UINT char_msg = 0;
    WPARAM ch = 0;
#endif
  };
  auto button = [](int b, double x) {
    auto at = [&](const char* t, double px) {
      return std::string(R"({"t":")") + t + R"(","x":)" + std::to_string(px) + R"(,"y":0.5,"b":)" + std::to_string(b) + "}";
    };
    return std::pair{std::vector<std::string>{at("down", x)},
                     std::vector<std::string>{R"({"t":"move","x":)" + std::to_string(x + 0.1) + R"(,"y":0.5})",
                                              at("up", x + 0.1)}};
  };
  auto chord = [](const char* mod, const char* letter) {
    return std::pair{std::vector<std::string>{key_text(mod, true)},
                     std::vector<std::string>{key_text(letter, true), key_text(letter, false), key_text(mod, false)}};
  };
  std::vector<Held> rows;
  auto add = [&](const char* name, W w, std::pair<std::vector<std::string>, std::vector<std::string>> texts,
                 std::uint16_t letter = 0, unsigned char_msg = 0, unsigned c = 0) {
    Held h{name, w, texts.first, texts.second, letter};
#ifdef _WIN32
    h.char_msg = char_msg;
    h.ch = c;
#else
    (void)char_msg;
    (void)c;
#endif
    rows.push_back(std::move(h));
  };
  constexpr unsigned kChar = 0x0102, kSysChar = 0x0106;  // WM_CHAR, WM_SYSCHAR
  add("a left drag", {true, Seen::kLeft}, button(0, 0.3));
  add("a right drag", {true, Seen::kRight}, button(2, 0.4));
  add("a middle drag", {true, Seen::kMiddle}, button(1, 0.5));
  add("Ctrl+C", {false, 162}, chord("ControlLeft", "KeyC"), 'C', kChar, 3);
  add("Shift+A", {false, 160}, chord("ShiftLeft", "KeyA"), 'A', kChar, 'A');
  add("Alt+F", {false, 164}, chord("AltLeft", "KeyF"), 'F', kSysChar, 'f');
  add("Win+E", {false, 91}, chord("MetaLeft", "KeyE"), 'E');
  add("a plain key", {false, 'Q'}, {{key_text("KeyQ", true)}, {key_text("KeyQ", false)}});

  for (const auto& h : rows) {
    SCOPED_TRACE(h.name);
    seen.forget();
    for (auto& t : h.press) send(t);
    if (!wait_until([&] { return seen.down(h.what); })) {
      ADD_FAILURE() << "the press did not land";
      continue;
    }
    for (const auto& o : others) {
      open_and_close(o);
      EXPECT_TRUE(seen.down(h.what)) << "let go when the " << (*o.label ? o.label : "plain") << " channel closed";
    }
    if (Seen::counts_ups(h.what)) { EXPECT_EQ(seen.ups(h.what), 0); }
    for (auto& t : h.finish) send(t);
    EXPECT_TRUE(wait_until([&] { return !seen.down(h.what); })) << "the viewer's own release did not land";
#ifdef _WIN32
    if (h.char_msg) { EXPECT_TRUE(wait_until([&] { return seen.got_char(h.char_msg, h.ch); })) << "no chord"; }
#else
    if (h.letter) { EXPECT_TRUE(seen.chord(h.what.vk, h.letter)) << "the letter went down alone"; }
#endif
    // Its own release is the only one.
    if (Seen::counts_ups(h.what)) { EXPECT_TRUE(wait_until([&] { return seen.ups(h.what) == 1; })); }
    std::this_thread::sleep_for(100ms);
    if (Seen::counts_ups(h.what)) { EXPECT_EQ(seen.ups(h.what), 1); }
  }

  // The input channel's own close lets go of everything pressed through it.
  seen.forget();
  send(R"({"t":"down","x":0.5,"y":0.5,"b":0})");
  EXPECT_TRUE(wait_until([&] { return seen.down({true, Seen::kLeft}); }));
  std::this_thread::sleep_for(500ms);  // under wine the click's focus change settles first
  send(key_text("ControlLeft", true));
  send(key_text("KeyQ", true));
  EXPECT_TRUE(wait_until([&] { return seen.down({true, Seen::kLeft}) && seen.down({false, 162}) && seen.down({false, 'Q'}); }));
  ch->close();
  EXPECT_TRUE(wait_until([&] { return !seen.down({true, Seen::kLeft}) && !seen.down({false, 162}) && !seen.down({false, 'Q'}); }, 3s))
      << "still held after the input channel closed";
#ifndef _WIN32
  // Under wine a button let go where the pointer is not over the window
  // sends the window no message; the system's state above is what counts.
  EXPECT_EQ(seen.ups({true, Seen::kLeft}), 1);
  EXPECT_EQ(seen.ups({false, 'Q'}), 1);
#endif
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

// Second-stream bodies for the tests: each runs until its stop flag is set
// and then takes `linger` to end (a capture loop notices a stop once a
// frame); while `hang` is set a body ignores its flag until let go, as a
// capture call that never returns would.
struct StandInStreams {
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  std::chrono::milliseconds linger{0};
  std::atomic<int> live[3] = {0, 0, 0}, most[3] = {0, 0, 0}, started{0};
  // The monitor number of the newest body that began (the window slot's
  // bodies note 1).
  std::atomic<std::int64_t> last[3] = {-1, -1, -1};

  void run(int slot, const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t which) {
    ++started;
    last[slot] = which;
    int n = ++live[slot];
    int seen = most[slot].load();
    while (n > seen && !most[slot].compare_exchange_weak(seen, n)) {
    }
    {
      std::unique_lock lk(mu);
      bool hung = hang;
      cv.wait(lk, [&] { return hung ? !hang : true; });
    }
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(linger);
    --live[slot];
  }
  void let_go() {
    std::lock_guard lk(mu);
    hang = false;
    cv.notify_all();
  }
  peer::SecondStreamBodies bodies() {
    return {[this](capture::CaptureArgs a) { run(1, a.stop, a.status->requested.load()); },
            [this](programs::WindowStreamArgs a) { run(2, a.stop, 1); }};
  }
};

TEST(DispatchChannel, SecondStreamRequestsNeverWaitForACaptureThread) {
  auto streams = std::make_shared<StandInStreams>();
  peer::set_second_stream_bodies(streams->bodies());
  std::vector<std::string> lines;
  std::mutex lines_mu;
  auto kept_err = peer::session_env().err_line;
  peer::session_env().err_line = [&](std::string_view l) {
    std::lock_guard lk(lines_mu);
    lines.emplace_back(l);
  };
#ifndef _WIN32
  pc::standin::reset();
  pc::standin::FakeWindow w;
  w.id = 40;
  w.facts.visible = true;
  w.facts.rect = pc::Box{0, 0, 400, 300};
  w.facts.title = u"Editor";
  w.facts.pid = 77;
  pc::standin::set_windows({w});
#endif
  auto rt = std::move(*qm::Runtime::create(3));
  auto ctx = test_support::channel_context();
  auto ch = std::make_shared<Recorded>();
  const std::string mon = R"({"t":"surface","slot":1,"kind":"mon","n":0})", mon_off = R"({"t":"surface","slot":1,"kind":"off"})";
  const std::string win = R"({"t":"surface","slot":2,"kind":"win","id":40})", win_off = R"({"t":"surface","slot":2,"kind":"off"})";
  // The requests and a ping after them, on the session's runtime; true when
  // the pong came within `limit`.
  auto rounds = [&](int mons, int wins, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    std::thread([&, done, mons, wins] {
      for (int i = 0; i < mons; ++i) {
        rt->block_on(peer::handle_channel_message(ctx, ch, mon));
        rt->block_on(peer::handle_channel_message(ctx, ch, mon_off));
      }
      for (int i = 0; i < wins; ++i) {
        rt->block_on(peer::handle_channel_message(ctx, ch, win));
        rt->block_on(peer::handle_channel_message(ctx, ch, win_off));
      }
      rt->block_on(peer::handle_channel_message(ctx, ch, R"({"t":"ping","n":9})"));
      done->set_value();
    }).detach();
    bool in_time = f.wait_for(limit) == std::future_status::ready;
    if (!in_time) {
      // Let the old thread go so that the requests can finish.
      streams->let_go();
      streams->linger = 0ms;
      f.wait();
    }
    std::lock_guard lk(ch->mu);
    return in_time && !ch->sent.empty() && ch->sent.back() == R"({"t":"pong","n":9})";
  };
#ifdef _WIN32
  const int window_rounds = 0;  // no window of another program is listed here
#else
  const int window_rounds = 30;
#endif

  // Capture threads that take 150 ms to notice their stop: 42 monitor and
  // 30 window rounds are handled, and the ping after them answered, without
  // waiting for one of them; a slot's next stream captures only once the
  // one before it has ended.
  streams->linger = 150ms;
  auto r0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rounds(42, window_rounds, 5s)) << "the requests waited for the capture threads";
  std::printf("%d stream requests and the ping answered in %.0f ms\n", 84 + 2 * window_rounds,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());

  // However quickly the viewer's choices come, and however many threads are
  // still ending, the last choice is the one shown (and nothing, when it was
  // to turn the slot off).
  auto monitor = [](int n) { return R"({"t":"surface","slot":1,"kind":"mon","n":)" + std::to_string(n) + "}"; };
  struct Choices {
    const char* name;
    std::vector<std::string> texts;
    int slot;
    std::int64_t shown;  // -1: none
  };
  std::vector<Choices> table = {
      {"a monitor after the rounds", {monitor(5)}, 1, 5},
      {"four monitors chosen quickly", {monitor(1), monitor(2), monitor(3), monitor(4)}, 1, 4},
      {"six chosen, then off", {monitor(1), monitor(2), monitor(3), monitor(4), monitor(5), monitor(6), mon_off}, 1, -1},
      {"on again", {monitor(7)}, 1, 7},
      {"off and on in turn", {mon_off, monitor(8), mon_off, monitor(9), mon_off, monitor(10)}, 1, 10},
  };
  if (window_rounds > 0) table.push_back({"four windows chosen quickly", {win, win, win, win}, 2, 1});
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const auto& t : row.texts) rt->block_on(peer::handle_channel_message(ctx, ch, t));
    if (row.shown >= 0) {
      EXPECT_TRUE(wait_until([&] { return streams->live[row.slot].load() == 1 && streams->last[row.slot].load() == row.shown; }, 5s))
          << "shown: " << streams->last[row.slot].load() << ", running " << streams->live[row.slot].load();
    } else {
      EXPECT_TRUE(wait_until([&] { return streams->live[row.slot].load() == 0; }, 5s));
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(streams->live[row.slot].load(), 0) << "a stream began after the slot was turned off";
    }
  }
  EXPECT_EQ(streams->most[1].load(), 1);
  EXPECT_LE(streams->most[2].load(), 1);
  // The session's end waits for the threads that are still stopping, side
  // by side.
  auto t0 = std::chrono::steady_clock::now();
  peer::close_streams(*ctx->streams);
  std::printf("the streams' end took %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(streams->live[1].load() + streams->live[2].load(), 0);

  // A capture that hangs: the requests after it and the ping go on, no
  // stream starts capturing beside it, and only a few threads wait behind
  // it.
  ctx->streams = std::make_shared<peer::StreamSlots>();
  streams->linger = 0ms;
  {
    std::lock_guard lk(streams->mu);
    streams->hang = true;
  }
  rt->block_on(peer::handle_channel_message(ctx, ch, mon));
  EXPECT_TRUE(wait_until([&] { return streams->live[1].load() == 1; }));
  const int before = streams->started.load();
  EXPECT_TRUE(rounds(20, 0, 5s)) << "a hung capture held up the session's requests";
  EXPECT_EQ(streams->started.load(), before) << "a stream captured beside the hung one";
  {
    std::lock_guard lk(lines_mu);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("have not stopped") != std::string::npos; }));
  }
  // The end gives it its time and leaves it to end on its own.
  t0 = std::chrono::steady_clock::now();
  peer::close_streams(*ctx->streams, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  streams->let_go();
  EXPECT_TRUE(wait_until([&] { return streams->live[1].load() == 0; }, 5s));
  EXPECT_EQ(streams->most[1].load(), 1);

  // Choices made while a capture hangs wait for it, and the last of them is
  // shown once it is let go.
  ctx->streams = std::make_shared<peer::StreamSlots>();
  {
    std::lock_guard lk(streams->mu);
    streams->hang = true;
  }
  rt->block_on(peer::handle_channel_message(ctx, ch, monitor(0)));
  EXPECT_TRUE(wait_until([&] { return streams->live[1].load() == 1; }));
  for (int n = 1; n <= 12; ++n) rt->block_on(peer::handle_channel_message(ctx, ch, monitor(n)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(streams->last[1].load(), 0) << "a stream began beside the hung one";
  streams->let_go();
  EXPECT_TRUE(wait_until([&] { return streams->live[1].load() == 1 && streams->last[1].load() == 12; }, 5s))
      << "shown after the hung one: " << streams->last[1].load();
  peer::close_streams(*ctx->streams);
  EXPECT_EQ(streams->live[1].load(), 0);
  EXPECT_EQ(streams->most[1].load(), 1);

  ctx.reset();
  std::this_thread::sleep_for(50ms);
  rt->shutdown();
  peer::set_second_stream_bodies(std::nullopt);
  peer::session_env().err_line = kept_err;
}

}  // namespace
