// The data-channel dispatcher over a scripted channel and scripted viewer
// services, on a hand-driven clock: every message kind, the size limits, the
// busy notice, the input queue of 32 with its pending move, and a seeded
// mutation run over the readers.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "base/runtime.hpp"
#include "platform/input.hpp"
#include "src/encode/video_encoder.hpp"
#include "src/input/input_lock.hpp"
#include "src/session/dispatch.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"
#include "tests/session/fake_peer.hpp"
#include "tests/support/channel_rig.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = qm::asio;
namespace pin = platform::input;
using session_test::Lines;
using session_test::wait_until;

class ScriptedChannel final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string text) override {
    std::optional<qm::Chan<char>> gate;
    {
      std::lock_guard lk(mu_);
      if (text.starts_with("chunk")) gate = gate_;
    }
    // A held channel: its buffer is full until the test lets it go.
    if (gate) (void)co_await gate->recv();
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(text));
    if (fail_next_ > 0) {
      --fail_next_;
      co_return qm::fail("the channel is closed");
    }
    co_return qm::ok();
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  // Waits (at most 5 s) until `n` texts were sent, and takes them.
  std::vector<std::string> take(std::size_t n) {
    wait_until([&] { return size() >= n; }, 5s);
    return take();
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  void hold_chunks() {
    std::lock_guard lk(mu_);
    gate_ = qm::Chan<char>(qm::asio::any_io_executor{});
  }
  void release_chunks() {
    std::lock_guard lk(mu_);
    if (gate_) gate_->close();
    gate_.reset();
  }
  void fail_next(int n) {
    std::lock_guard lk(mu_);
    fail_next_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
  int fail_next_ = 0;
  std::optional<qm::Chan<char>> gate_;
};

// The small requests, the busy notice and window admission are the real
// services'; files, the clipboard, second streams and window actions are
// scripted here.
class ScriptedServices final : public peer::ViewerServices {
 public:
  std::shared_ptr<peer::ViewerServices> real = peer::module_viewer_services();
  std::mutex mu;
  std::vector<std::string> clipboard_writes, surfaces;
  std::optional<std::string> action_word;
  bool action_throws = false, list_throws = false;

  std::unique_ptr<files::Replies> handle_file_request(std::string_view t) override {
    if (t.starts_with(R"({"t":"get")")) {
      struct Chunks final : files::Replies {
        int left = 3;
        std::optional<std::string> next() override {
          if (left == 0) return std::nullopt;
          return "chunk " + std::to_string(left--);
        }
        std::string stopped() override {
          left = 0;
          return "stopped";
        }
      };
      return std::make_unique<Chunks>();
    }
    if (!t.starts_with(R"({"t":"dir")")) return nullptr;
    return files::reply_list({"listing 1", "listing 2"});
  }
  peer::ClipRequest parse_clip_request(std::string_view t) override {
    peer::ClipRequest r;
    if (t == R"({"t":"clip","dir":"get"})") r.kind = peer::ClipRequest::Kind::get;
    if (t.starts_with(R"({"t":"clip","dir":"put","s":")")) {
      r.kind = peer::ClipRequest::Kind::put;
      r.text = std::string(t.substr(29, t.size() - 31));
    }
    return r;
  }
  std::string read_clipboard() override { return "on the board"; }
  bool write_clipboard(std::string_view s) override {
    std::lock_guard lk(mu);
    clipboard_writes.emplace_back(s);
    return true;
  }
  std::string clip_reply(std::string_view s) override { return real->clip_reply(s); }
  peer::StatsOutcome log_viewer_stats(std::string_view t, std::atomic<std::uint64_t>& s, std::uint64_t ms) override {
    return real->log_viewer_stats(t, s, ms);
  }
  bool is_mon_request(std::string_view t) override { return real->is_mon_request(t); }
  std::optional<peer::QualityRequest> parse_quality_request(std::string_view t) override {
    return real->parse_quality_request(t);
  }
  bool is_keyframe_request(std::string_view t) override { return real->is_keyframe_request(t); }
  bool is_loss_note(std::string_view t) override { return real->is_loss_note(t); }
  peer::AudioRequest parse_audio_request(std::string_view t) override { return real->parse_audio_request(t); }
  bool surface_request(std::string_view t, peer::StreamSlots& slots) override {
    if (!t.starts_with(R"({"t":"surface")")) return false;
    std::lock_guard lk(mu);
    surfaces.emplace_back(t);
    slots.focus = 1;
    return true;
  }
  peer::WinParse parse_window_request(std::string_view t) override { return real->parse_window_request(t); }
  bool admit_window_request(peer::WindowLimiter& l, bool close, qm::Clock::Mono now) override {
    return real->admit_window_request(l, close, now);
  }
  std::optional<std::string> window_action(const peer::WinRequest&, std::uint64_t) override {
    if (action_throws) throw std::runtime_error("the window job failed");
    return action_word;
  }
  std::string wins_message() override {
    if (list_throws) throw std::runtime_error("no list");
    return R"({"t":"wins","items":[]})";
  }
  bool busy_notice_due(peer::BusyStamp& s, qm::Clock::Mono now) override { return real->busy_notice_due(s, now); }
  std::string busy_message(std::string_view title) override { return real->busy_message(title); }
};

// Every case starts with nobody owning the keyboard and the recorder empty.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    peer::set_input_owner(std::nullopt);
    input_lock::test_reset();
    pin::steer_foreground(std::nullopt, u"");
    pin::take_sent();
    auto& env = peer::session_env();
    env.clock = &clock;
    env.err_line = [this](std::string_view l) { err.add(l); };
  }
  void TearDown() override {
    rt->shutdown();
    peer::session_env() = peer::SessionEnv();
    peer::set_input_owner(std::nullopt);
    input_lock::test_reset();
  }

  std::shared_ptr<peer::ChannelContext> make_ctx(std::uint64_t session) {
    auto c = test_support::channel_context(clock, session);
    c->sound_on->store(true);
    c->picture_gate = [this](qm::Clock::Mono) {
      ++gate_asks;
      return gate_grants;
    };
    c->services = svc;
    return c;
  }

  std::future<void> start(const std::shared_ptr<peer::ChannelContext>& c, std::string text,
                          std::shared_ptr<ScriptedChannel> on = nullptr) {
    return asio::co_spawn(rt->executor(), peer::handle_channel_message(c, on ? on : ch, std::move(text)),
                          asio::use_future);
  }
  void handle(std::string text) { start(ctx, std::move(text)).get(); }

  // What the input thread would get next (waits at most 50 ms).
  static std::vector<input::InputMsg> queued(input::InputPipe& p) {
    std::vector<input::InputMsg> v;
    (void)p.wait_batch(v);
    return v;
  }
  std::vector<input::InputMsg> queued() { return queued(*ctx->input); }

  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  qm::ManualClock clock;
  Lines err;
  std::shared_ptr<ScriptedServices> svc = std::make_shared<ScriptedServices>();
  std::shared_ptr<ScriptedChannel> ch = std::make_shared<ScriptedChannel>();
  std::atomic<int> gate_asks{0};
  bool gate_grants = true;
  std::shared_ptr<peer::ChannelContext> ctx = make_ctx(1);
};

input::InputMsg msg(std::string_view text) {
  auto m = input::read_input_msg(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : input::InputMsg{};
}

std::string padded(std::string head, std::size_t total) {
  // head ends with `"pad":"` and gets its closing `"}` here.
  std::size_t fill = total - head.size() - 2;
  return head + std::string(fill, 'x') + "\"}";
}

TEST_F(Dispatch, SizeLimitsAndUtf8) {
  struct Case {
    std::string text;
    bool answered;  // a pong came back
  };
  const std::vector<Case> pings = {
      {padded(R"({"t":"ping","n":1,"pad":")", 65536), true},
      {padded(R"({"t":"ping","n":1,"pad":")", 65537), false},
      {padded(R"({"t":"ping","n":1,"pad":")", 3000), true},
      {std::string(R"({"t":"ping","n":1,"pad":")") + "\xC3\x28" + "\"}", false},
  };
  for (auto& c : pings) {
    handle(c.text);
    auto sent = ch->take();
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u) << c.text.size();
    if (c.answered && !sent.empty()) {
      EXPECT_EQ(sent[0], R"({"t":"pong","n":1})");
    }
  }
  // A "mon" of 2,049 bytes is dropped before its recogniser and never
  // reaches the input thread; one of 2,048 bytes is taken.
  handle(padded(R"({"t":"mon","pad":")", 2049));
  EXPECT_FALSE(ctx->status->screen_wanted.load());
  EXPECT_TRUE(queued().empty());
  handle(padded(R"({"t":"mon","pad":")", 2048));
  EXPECT_TRUE(ctx->status->screen_wanted.load());
  // A long text of nested brackets is no JSON for any step: it ends at the
  // input stage only when it is small enough, and nothing overflows.
  handle(std::string(65536, '['));
  handle(R"({"t":"ping","n":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_TRUE(ch->take().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(Dispatch, PongNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t":"ping"})", "0"},
      {R"({"t":"ping","n":12})", "12"},
      {R"({"t":"ping","n":1.5})", "1.5"},
      {R"({"t":"ping","n":"12"})", "0"},
      {R"({"t":"ping","n":-3})", "-3"},
      {R"({"t":"ping","n":5.0})", "5"},
      {R"({"t":"ping","n":1e21})", "1000000000000000000000"},
      {R"({"t":"ping","n":1e-7})", "0.0000001"},
      {R"({"t":"ping","n":0.1})", "0.1"},
      {R"({"t":"ping","n":18446744073709551615})", "18446744073709552000"},
      {R"({"t":"ping","n":1e300})", "1" + std::string(300, '0')},
      {R"({"t":"ping","n":-1.7976931348623157e308})", "-17976931348623157" + std::string(292, '0')},
      {R"({"t":"ping","n":5e-324})", "0." + std::string(323, '0') + "5"},
      {R"({"t":"ping","n":-0.0})", "0"},
      {R"({"t":"ping","n":123.456})", "123.456"},
      {R"({"n":7,"t":"ping"})", "7"},
  };
  for (auto& [text, n] : cases) {
    handle(text);
    EXPECT_EQ(ch->take(), std::vector<std::string>{R"({"t":"pong","n":)" + n + "}"}) << text;
  }
}

TEST_F(Dispatch, SmallRequestsAndWhatFallsThroughToInput) {
  encode::HARDWARE_ENCODER_ACTIVE = true;
  peer::clear_keyframe_requests();
  struct Case {
    std::string text;
    bool to_input;
    std::function<void()> check;
  };
  auto view = [&](int q, int fps) {
    return [=, this] {
      EXPECT_EQ(ctx->view->quality.load(), q);
      EXPECT_EQ(ctx->view->fps.load(), fps);
    };
  };
  const std::vector<Case> cases = {
      {R"({"t":"q","n":1,"fps":45})", false, view(1, 30)},
      {R"({"t":"q","n":0,"fps":60})", false, view(0, 60)},
      {R"({"t":"q","n":3,"fps":15})", false, view(3, 15)},
      {R"({"t":"q","n":7})", false, view(3, 15)},
      {R"({"t":"q","n":2.0})", false, view(3, 15)},
      {R"({"t":"aud","on":1})", false, [&] { EXPECT_TRUE(ctx->sound_on->load()); }},
      {R"({"t":"aud","on":false})", false, [&] { EXPECT_FALSE(ctx->sound_on->load()); }},
      {R"({"t":"aud","on":true})", false, [&] { EXPECT_TRUE(ctx->sound_on->load()); }},
      {R"({"t":"loss","n":3})", false, nullptr},
      {R"({"t":"vlay","x":1})", false, nullptr},
      {R"({ "t":"vlay"})", false, nullptr},
      {R"({"t":"surface","slot":1,"kind":"mon","n":1})", false, [&] { EXPECT_EQ(ctx->streams->focus.load(), 1); }},
      {R"({"t":"zz"})", false, nullptr},
      {R"(not json)", false, nullptr},
      // What no request step takes reaches the input when it is an input
      // message, however its JSON is laid out.
      {R"({"t":"move","x":0.5,"y":0.25})", true, nullptr},
      {R"({"t": "text", "s": "xy"})", true, nullptr},
      {R"({"y":0,"x":0,"b":1,"t":"up"})", true, nullptr},
  };
  for (auto& c : cases) {
    handle(c.text);
    auto q = queued();
    EXPECT_EQ(q.size(), c.to_input ? 1u : 0u) << c.text;
    if (c.to_input && !q.empty()) {
      EXPECT_EQ(q[0], msg(c.text)) << c.text;
    }
    EXPECT_TRUE(ch->take().empty()) << c.text;
    if (c.check) c.check();
  }

  // "kf": the gate decides the flag; the request is noted either way.
  handle(R"({"t":"kf"})");
  EXPECT_TRUE(ctx->keyframe->exchange(false));
  gate_grants = false;
  handle(R"({"t":"kf"})");
  EXPECT_FALSE(ctx->keyframe->load());
  EXPECT_EQ(gate_asks.load(), 2);
  EXPECT_EQ(peer::keyframe_requests().size(), 2u);
  clock.advance(10s);
  handle(R"({"t":"kf"})");
  EXPECT_EQ(peer::keyframe_requests().size(), 1u);  // 10 s old ones are dropped
  encode::HARDWARE_ENCODER_ACTIVE = false;
  handle(R"({"t":"kf"})");
  EXPECT_EQ(peer::keyframe_requests().size(), 1u);

  // At most one statistics line per 4 s.
  const std::string stat = R"({"t":"vstat","rx":10,"dec":9,"drop":1,"lost":0,"jb":12.5,"rtt":-1,"fps":30,"path":"relay"})";
  handle(stat);
  clock.advance(3999ms);
  handle(stat);
  clock.advance(1ms);
  handle(stat);
  EXPECT_EQ(err.count("Quillmere viewer, last 5 s: frames received 10, decoded 9, dropped 1, packets lost 0, "
                      "jitter buffer 13 ms, RTT unknown, 30 fps shown, relay"),
            2u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Dispatch, FilesAndClipboard) {
  handle(R"({"t":"dir","id":1,"path":""})");
  EXPECT_EQ(ch->take(2), (std::vector<std::string>{"listing 1", "listing 2"}));
  handle(R"({"t":"clip","dir":"get"})");
  EXPECT_EQ(ch->take(), std::vector<std::string>{R"({"s":"on the board","t":"clip"})"});
  // A clipboard text may be far longer than 2,048 bytes.
  std::string big(60000, 'a');
  handle(R"({"t":"clip","dir":"put","s":")" + big + "\"}");
  EXPECT_TRUE(ch->take().empty());
  ASSERT_EQ(svc->clipboard_writes.size(), 1u);
  EXPECT_EQ(svc->clipboard_writes[0], big);
  // A failed send ends the replies: a download stops there and says so
  // rather than leave a gap in the file.
  handle(R"({"t":"get","id":3,"path":"x"})");
  EXPECT_EQ(ch->take(3), (std::vector<std::string>{"chunk 3", "chunk 2", "chunk 1"}));
  ch->fail_next(1);
  handle(R"({"t":"get","id":3,"path":"x"})");
  EXPECT_EQ(ch->take(2), (std::vector<std::string>{"chunk 3", "stopped"}));
  ch->fail_next(1);
  handle(R"({"t":"dir","id":2,"path":""})");
  EXPECT_EQ(ch->take(1).size(), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ch->take().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(Dispatch, ADownloadTheChannelHoldsBackHoldsNothingElseBack) {
  // While the channel's buffer is full, the download waits; pings, input and
  // a second viewer's listing are served meanwhile, and the next downloads
  // wait their turn.
  ch->hold_chunks();
  for (auto id : {"1", "2"})
    ASSERT_EQ(start(ctx, R"({"t":"get","id":)" + std::string(id) + R"(,"path":"x"})").wait_for(5s), std::future_status::ready);
  handle(R"({"t":"ping","n":1})");
  EXPECT_EQ(ch->take(1), std::vector<std::string>{R"({"t":"pong","n":1})"});
  handle(R"({"t":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(queued().size(), 1u);
  auto other = std::make_shared<ScriptedChannel>();
  start(ctx, R"({"t":"dir","id":3,"path":""})", other).get();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(other->take().empty());  // behind the downloads on the session's line
  ch->release_chunks();
  EXPECT_EQ(ch->take(6), (std::vector<std::string>{"chunk 3", "chunk 2", "chunk 1", "chunk 3", "chunk 2", "chunk 1"}));
  EXPECT_EQ(other->take(2), (std::vector<std::string>{"listing 1", "listing 2"}));

  // A viewer that keeps asking while the line is full is served on its
  // channel: its handler returns only when its own request is done.
  ch->hold_chunks();
  handle(R"({"t":"get","id":5,"path":"x"})");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(ctx->files->mu);
    return ctx->files->waiting.empty();
  }));
  for (std::size_t i = 0; i < peer::FileLine::MAX_WAITING; ++i) handle(R"({"t":"dir","id":4,"path":""})");
  auto blocked = start(ctx, R"({"t":"get","id":6,"path":"x"})");
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ch->release_chunks();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ch->take(2 * peer::FileLine::MAX_WAITING + 6).size(), 2 * peer::FileLine::MAX_WAITING + 6);
}

TEST_F(Dispatch, WindowRequestsGetOneAnswerAndTheList) {
  const std::string wins = R"({"t":"wins","items":[]})";
  struct Case {
    std::string text;
    std::optional<std::string> word;
    bool throws;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {R"({"t":"win","seq":5,"id":7,"op":"focus"})", std::nullopt, false, {R"({"t":"winr","seq":5,"ok":true})", wins}},
      {R"({"t":"win","seq":6,"id":7,"op":"max"})", "admin", false,
       {R"({"t":"winr","seq":6,"ok":false,"why":"admin"})", wins}},
      {R"({"t":"win","seq":8,"id":7,"op":"min"})", std::nullopt, true,
       {R"({"t":"winr","seq":8,"ok":false,"why":"refused"})", wins}},
      {R"({"t":"win","id":7})", std::nullopt, false, {R"({"t":"winr","seq":0,"ok":false,"why":"bad"})", wins}},
  };
  for (auto& c : cases) {
    svc->action_word = c.word;
    svc->action_throws = c.throws;
    handle(c.text);
    EXPECT_EQ(ch->take(), c.replies) << c.text;
  }
  svc->action_throws = false;
  // A blank after the brace is no window request, nor an input message.
  handle(R"({ "t":"win","seq":9})");
  EXPECT_TRUE(ch->take().empty());
  EXPECT_TRUE(queued().empty());

  // The limiter: five requests in one second; the sixth is busy, still
  // followed by the list. A failed "winr" send does not hold the list back.
  clock.advance(5s);
  svc->action_word.reset();
  for (int i = 0; i < 5; ++i) handle(R"({"t":"win","seq":)" + std::to_string(10 + i) + R"(,"id":1,"op":"focus"})");
  EXPECT_EQ(ch->take().size(), 10u);
  ch->fail_next(1);
  handle(R"({"t":"win","seq":20,"id":1,"op":"focus"})");
  EXPECT_EQ(ch->take(), (std::vector<std::string>{R"({"t":"winr","seq":20,"ok":false,"why":"busy"})", wins}));
  clock.advance(1s);
  svc->list_throws = true;
  handle(R"({"t":"win","seq":21,"id":1,"op":"close"})");
  handle(R"({"t":"win","seq":22,"id":1,"op":"close"})");
  EXPECT_EQ(ch->take(), (std::vector<std::string>{R"({"t":"winr","seq":21,"ok":true})",
                                                  R"({"t":"winr","seq":22,"ok":false,"why":"busy"})"}));
}

TEST_F(Dispatch, BusyNoticeBetweenTwoViewers) {
  auto b = make_ctx(2);
  auto b_ch = std::make_shared<ScriptedChannel>();
  pin::steer_foreground(std::nullopt, u"  Quarterly report - Editor  ");
  const std::string busy = R"({"t":"busy","title":"Quarterly report - Editor"})";
  const std::string text = R"({"t":"text","s":"a"})";

  handle(text);  // A owns the keyboard
  ASSERT_TRUE(peer::input_owner());
  EXPECT_EQ(peer::input_owner()->session, 1u);
  EXPECT_EQ(queued().size(), 1u);

  // B types 1 s later: one notice, then its text 300 ms later; B owns.
  clock.advance(1s);
  auto f = start(b, text, b_ch);
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(b_ch->take(), std::vector<std::string>{busy});
  EXPECT_TRUE(queued(*b->input).empty());
  clock.advance(299ms);
  EXPECT_NE(f.wait_for(20ms), std::future_status::ready);
  clock.advance(1ms);
  f.get();
  EXPECT_EQ(queued(*b->input).size(), 1u);
  EXPECT_EQ(peer::input_owner()->session, 2u);

  // A types within 1.5 s: A gets its notice and the pause.
  clock.advance(1s);
  f = start(ctx, text);
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
  clock.advance(300ms);
  f.get();
  EXPECT_EQ(ch->take(), std::vector<std::string>{busy});
  EXPECT_EQ(peer::input_owner()->session, 1u);

  // B again within 3 s of its notice: no second notice, but the pause.
  clock.advance(1s);
  f = start(b, R"({"t":"key","down":true,"code":"KeyA"})", b_ch);
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
  clock.advance(300ms);
  f.get();
  EXPECT_TRUE(b_ch->take().empty());

  // Moves and key releases never cause a notice nor change the owner, but
  // count as a person's input.
  input_lock::test_reset();
  ASSERT_EQ(input_lock::person_input_ms(), 0u);
  clock.advance(100ms);
  handle(R"({"t":"move","x":0.5,"y":0.5})");
  handle(R"({"t":"key","down":false,"code":"KeyA"})");
  EXPECT_TRUE(ch->take().empty());
  EXPECT_EQ(peer::input_owner()->session, 2u);
  EXPECT_GT(input_lock::person_input_ms(), 0u);
  EXPECT_GT(ctx->stamp->last.load(), 0u);

  // 1.5 s after B's last typing, A types freely.
  clock.advance(1500ms);
  handle(text);
  EXPECT_TRUE(ch->take().empty());
  EXPECT_EQ(peer::input_owner()->session, 1u);
}

TEST_F(Dispatch, FullQueueDropsMovesAndHoldsOtherInput) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(ctx->input->offer(input::Up{}), input::InputPipe::Offer::sent);
  const input::Move move{0.25, 0.75};
  handle(R"({"t":"move","x":0.25,"y":0.75})");  // returns at once
  EXPECT_EQ(ctx->input->take_pending_move(), move);
  auto f = start(ctx, R"({"t":"down","x":0,"y":0,"b":0})");
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  auto batch = queued();
  EXPECT_EQ(batch.size(), 32u);
  EXPECT_EQ(std::count(batch.begin(), batch.end(), input::InputMsg(move)), 0);
  f.get();
  EXPECT_EQ(queued(), (std::vector<input::InputMsg>{input::Down{}}));
  // A closed input channel drops the text.
  ctx->input->close();
  handle(R"({"t":"down","x":0,"y":0,"b":0})");
}

TEST_F(Dispatch, InputMapsOntoTheFocusedPicture) {
  {
    std::lock_guard lk(ctx->streams->window.rect->mu);
    ctx->streams->window.rect->left = -1920;
    ctx->streams->window.rect->top = 40;
    ctx->streams->window.rect->width = 1280;
    ctx->streams->window.rect->height = 720;
  }
  {
    std::lock_guard lk(ctx->picture_rect->mu);
    ctx->picture_rect->width = 2560;
    ctx->picture_rect->height = 1440;
  }
  ctx->streams->focus = 2;
  handle(R"({"t":"up","x":0,"y":0,"b":0})");
  EXPECT_EQ(ctx->input_rect->get(), (input::Rect{-1920, 40, 1280, 720}));
  EXPECT_EQ(queued().size(), 1u);
  ctx->streams->focus = 0;
  handle(R"({"t":"move","x":1,"y":1})");
  EXPECT_EQ(ctx->input_rect->get(), (input::Rect{0, 0, 2560, 1440}));
}

TEST_F(Dispatch, EveryChannelIsServedAndTheNewestIsKept) {
  auto first = std::make_shared<ScriptedChannel>();
  auto second = std::make_shared<ScriptedChannel>();
  std::function<qm::Task<void>(std::string)> h1, h2;
  peer::accept_channel(ctx, first, first, [&](auto h) { h1 = std::move(h); });
  EXPECT_EQ(ctx->slot->current().serial, 1u);
  peer::accept_channel(ctx, second, second, [&](auto h) { h2 = std::move(h); });
  auto cur = ctx->slot->current();
  EXPECT_EQ(cur.channel, second);
  EXPECT_EQ(cur.serial, 2u);
  asio::co_spawn(rt->executor(), h1(R"({"t":"ping","n":1})"), asio::use_future).get();
  asio::co_spawn(rt->executor(), h2(R"({"t":"ping","n":2})"), asio::use_future).get();
  EXPECT_EQ(first->take(), std::vector<std::string>{R"({"t":"pong","n":1})"});
  EXPECT_EQ(second->take(), std::vector<std::string>{R"({"t":"pong","n":2})"});
  ctx->slot->clear();
  EXPECT_FALSE(ctx->slot->get());
}

// An input text is read once: however its JSON is laid out (blanks, "t" not
// first, as Python's json.dumps writes it), what is injected is what counted
// as a person's input and what got the busy check.
TEST_F(Dispatch, InputInAnyJsonLayoutIsCountedCheckedAndInjected) {
  pin::steer_virtual_screen({0, 0, 1920, 1080});
  auto b = make_ctx(2);
  auto b_ch = std::make_shared<ScriptedChannel>();
  pin::steer_foreground(std::nullopt, u"Editor");
  handle(R"({"t": "text", "s": "a"})");  // A owns the keyboard
  ASSERT_TRUE(peer::input_owner());
  EXPECT_EQ(peer::input_owner()->session, 1u);
  EXPECT_EQ(queued(), (std::vector<input::InputMsg>{input::Text{0, "a"}}));

  // B types in another layout: its notice, its pause, then it owns.
  clock.advance(1s);
  auto f = start(b, R"({"s": "xy", "t": "text"})", b_ch);
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(b_ch->take(), std::vector<std::string>{R"({"t":"busy","title":"Editor"})"});
  clock.advance(300ms);
  f.get();
  EXPECT_EQ(peer::input_owner()->session, 2u);

  // Moves in those layouts count as a person's input and reach the thread.
  input_lock::test_reset();
  handle(R"({ "t":"move","x":0.75,"y":0.75})");
  EXPECT_GT(input_lock::person_input_ms(), 0u);
  handle(R"({"x":0.6,"y":0.6,"t":"move"})");
  auto got = queued(*b->input);
  for (auto& m : queued()) got.push_back(m);
  EXPECT_EQ(got, (std::vector<input::InputMsg>{input::Text{0, "xy"}, input::Move{0.75, 0.75}, input::Move{0.6, 0.6}}));

  // And the thread injects each of them.
  pin::take_sent();
  auto pipe = std::make_shared<input::InputPipe>();
  for (auto& m : got) ASSERT_EQ(pipe->offer(m), input::InputPipe::Offer::sent);
  pipe->close();
  input::InputInjector inj(std::make_shared<input::PictureArea>());
  input::input_thread_main(*pipe, inj);
  std::vector<pin::Record> sent;
  for (auto& s : pin::take_sent()) sent.push_back(s.record);
  auto [nx, ny] = input::map_pointer({}, {0, 0, 1920, 1080}, 0.6, 0.6);
  // "x" and "y" typed (down and up each), then the last move of the run.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].scan, 'x');
  EXPECT_EQ(sent[2].scan, 'y');
  EXPECT_TRUE(sent[4].mouse);
  EXPECT_EQ(sent[4].dx, nx);
  EXPECT_EQ(sent[4].dy, ny);
  peer::set_input_owner(std::nullopt);
}

// Seeded mutations of every kind of text: no step may crash, hang or
// overflow, whatever the bytes.
TEST_F(Dispatch, MutatedTextsAreHandledWithinBounds) {
  const std::vector<std::string> seeds = {
      R"({"t":"ping","n":1.5})",
      R"({"t":"dir","id":1,"path":"C:\\Users"})",
      R"({"t":"clip","dir":"put","s":"hello"})",
      R"({"t":"vstat","rx":1,"dec":1,"drop":0,"lost":0,"jb":1,"rtt":2,"fps":30,"path":"direct"})",
      R"({"t":"vlay"})",
      R"({"t":"mon"})",
      R"({"t":"q","n":2,"fps":60})",
      R"({"t":"kf"})",
      R"({"t":"loss"})",
      R"({"t":"aud","on":true})",
      R"({"t":"surface","slot":1,"kind":"mon","n":0})",
      R"({"t":"win","seq":1,"id":2,"op":"move","x":1,"y":2,"w":3,"h":4})",
      R"({"t":"move","x":0.5,"y":0.5})",
      R"({"t":"down","x":0.5,"y":0.5,"b":0})",
      R"({"t":"wheel","x":0.5,"y":0.5,"dy":-1,"dx":0})",
      R"({"t":"key","down":true,"code":"ShiftLeft"})",
      R"({"t":"text","s":"h\u00e9llo \ud83d\ude00","del":2})",
  };
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eEtruefalsn\x01\x7f\xc3\xa9\xf0\x9f\x98\x80";
  std::mt19937 rng(20261226);
  ctx->busy_pause = 0ms;
  svc->action_word = "gone";
  auto deadline = std::chrono::steady_clock::now() + 3s;
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline && runs < 4000) {
    std::string t = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 6;
    for (int e = 0; e < edits; ++e) {
      std::size_t at = t.empty() ? 0 : rng() % t.size();
      switch (rng() % 5) {
        case 0:
          if (!t.empty()) t.erase(at, 1);
          break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2:
          if (!t.empty()) t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 3: t.insert(at, std::string(rng() % 3000, rng() % 2 ? '[' : '{')); break;
        case 4: t.insert(at, t.substr(0, rng() % (t.size() + 1))); break;
      }
    }
    handle(t);
    std::vector<input::InputMsg> drain;
    ctx->input->take_pending_move();
    (void)ctx->input->offer(input::Up{});  // so the drain never waits
    (void)ctx->input->wait_batch(drain);
    ch->take();
    ++runs;
  }
  EXPECT_GT(runs, 200);
}

}  // namespace
