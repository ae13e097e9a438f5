#include "src/session/dispatch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "rtc/datachannel.hpp"
#include "src/encode/check.hpp"
#include "src/encode/video_encoder.hpp"
#include "src/input/input_lock.hpp"
#include "src/session/blocking.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"

namespace peer {

namespace {

using namespace std::chrono_literals;
using qm::Task;
using Mono = qm::Clock::Mono;

// Viewer texts never nest deeper than an object holding an array.
constexpr std::size_t VIEWER_DEPTH = 8;

// The string "t" of a JSON object; empty for anything else.
std::string json_kind(const nlohmann::json& j) {
  if (!j.is_object()) return {};
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return {};
  return t->get<std::string>();
}

double ping_number_of(const nlohmann::json& j) {
  auto n = j.find("n");
  if (n == j.end() || !n->is_number()) return 0.0;
  return n->get<double>();
}

void err(std::string_view l) {
  auto& f = session_env().err_line;
  if (f) f(l);
}

// Replies go to the channel a request came on; the message handler the
// channel holds must not keep the channel itself alive.
class WeakRtcChannel final : public ViewerChannel {
 public:
  explicit WeakRtcChannel(std::weak_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}
  Task<qm::Result<void>> send_text(std::string text) override {
    auto ch = ch_.lock();
    if (!ch) co_return qm::fail("the channel is gone");
    co_return co_await ch->send_text(std::move(text));
  }

 private:
  std::weak_ptr<rtc::DataChannel> ch_;
};

Task<void> send(ViewerChannel& ch, std::string text) {
  // A failed send is no error: the handling goes on as if it had gone out.
  auto r = co_await ch.send_text(std::move(text));
  (void)r;
}

qm::Clock& clock_of(const ChannelContext& ctx) { return ctx.clock ? *ctx.clock : *session_env().clock; }

// The focused picture's rectangle becomes the one input is mapped onto.
void copy_focused_rect(const ChannelContext& ctx) {
  if (!ctx.input_rect) return;
  std::shared_ptr<capture::StreamRect> src = ctx.picture_rect;
  if (ctx.streams) {
    auto f = ctx.streams->focus.load();
    if (f == 1) src = ctx.streams->monitor.rect;
    if (f == 2) src = ctx.streams->window.rect;
  }
  if (!src) return;
  std::lock_guard lk(src->mu);
  ctx.input_rect->set(input::Rect{src->left, src->top, src->width, src->height});
}

struct WindowJob {
  std::optional<std::optional<std::string>> action;  // empty: the job failed
  std::optional<std::string> list;
};

Task<void> window_request(ChannelContext& ctx, ViewerChannel& ch, const WinParse& p) {
  std::string reply;
  if (p.kind == WinParse::Kind::word) {
    reply = winr_text(p.seq, p.word);
  } else {
    bool admitted = false;
    {
      std::lock_guard lk(ctx.limiter->mu);
      admitted = ctx.services->admit_window_request(*ctx.limiter, p.request.close, clock_of(ctx).now());
    }
    if (!admitted) {
      reply = winr_text(p.request.seq, std::string("busy"));
    } else {
      auto out = std::make_shared<WindowJob>();
      auto svc = ctx.services;
      auto q = p.request;
      auto session = ctx.session;
      auto job = std::make_shared<std::function<void()>>([out, svc, q, session] {
        out->action = svc->window_action(q, session);
      });
      co_await on_blocking_pool(job);
      if (!out->action) reply = winr_text(p.request.seq, std::string("refused"));
      else reply = winr_text(p.request.seq, *out->action);
    }
  }
  co_await send(ch, std::move(reply));
  auto out = std::make_shared<WindowJob>();
  auto svc = ctx.services;
  auto list = std::make_shared<std::function<void()>>([out, svc] { out->list = svc->wins_message(); });
  co_await on_blocking_pool(list);
  if (out->list) co_await send(ch, std::move(*out->list));
}

// One file request: the services' work (which may wait on a slow disk or a
// network share) on the blocking pool, a chunk at a time. The channel's send
// waits while its buffer is full; a send that fails ends a download there,
// with a word to the viewer in place of a gap.
Task<void> serve_file_request(std::shared_ptr<ViewerServices> svc, std::shared_ptr<ViewerChannel> ch, std::string text) {
  auto replies = std::make_shared<std::unique_ptr<files::Replies>>();
  auto next = std::make_shared<std::optional<std::string>>();
  auto open = std::make_shared<std::function<void()>>([svc, replies, text = std::move(text)] {
    *replies = svc->handle_file_request(text);
  });
  co_await on_blocking_pool(open);
  if (!*replies) co_return;
  auto pull = std::make_shared<std::function<void()>>([replies, next] { *next = (*replies)->next(); });
  for (;;) {
    next->reset();
    co_await on_blocking_pool(pull);
    if (!*next) co_return;
    auto sent = co_await ch->send_text(std::move(**next));
    if (!sent) {
      std::string stopped = (*replies)->stopped();
      if (!stopped.empty()) co_await send(*ch, std::move(stopped));
      co_return;
    }
  }
}

Task<void> serve_file_line(std::shared_ptr<ChannelContext> ctx) {
  auto& line = *ctx->files;
  for (;;) {
    std::shared_ptr<ViewerChannel> ch;
    std::string text;
    {
      std::lock_guard lk(line.mu);
      if (line.waiting.empty()) {
        line.serving = false;
        co_return;
      }
      ch = std::move(line.waiting.front().first);
      text = std::move(line.waiting.front().second);
      line.waiting.pop_front();
    }
    try {
      co_await serve_file_request(ctx->services, std::move(ch), std::move(text));
    } catch (...) {
      // One request's failure never stops the line.
    }
  }
}

// Queues the request on the session's file line and returns; a viewer with
// more requests waiting than the line holds is served on its channel, which
// holds back its later texts meanwhile.
Task<void> file_request(const std::shared_ptr<ChannelContext>& ctx, const std::shared_ptr<ViewerChannel>& ch,
                        std::string text) {
  bool queued = false, start = false;
  {
    std::lock_guard lk(ctx->files->mu);
    if (ctx->files->waiting.size() < FileLine::MAX_WAITING) {
      ctx->files->waiting.emplace_back(ch, std::move(text));
      queued = true;
      start = !std::exchange(ctx->files->serving, true);
    }
  }
  if (!queued) {
    co_await serve_file_request(ctx->services, ch, std::move(text));
    co_return;
  }
  if (!start) co_return;
  auto ex = co_await qm::asio::this_coro::executor;
  qm::asio::co_spawn(ex, serve_file_line(ctx), qm::asio::detached);
}

// A viewer that types while another viewer owns the keyboard is told so (at
// most once per 3 s) and held back 300 ms; then it owns the keyboard.
Task<void> typing_step(ChannelContext& ctx, ViewerChannel& ch, const input::InputMsg& msg) {
  if (!typing::is_typing_event(msg)) co_return;
  auto& clock = clock_of(ctx);
  if (other_viewer_active(ctx.session, clock.now())) {
    bool due = false;
    {
      std::lock_guard lk(ctx.busy_stamp->mu);
      due = ctx.services->busy_notice_due(*ctx.busy_stamp, clock.now());
    }
    if (due) {
      std::string notice = ctx.services->busy_message(typing::foreground_title());
      co_await send(ch, std::move(notice));
    }
    co_await clock.sleep_for(ctx.busy_pause);
  }
  InputOwner owner;
  owner.session = ctx.session;
  owner.at = clock.now();
  set_input_owner(owner);
}

// One accepted channel's part in the session's input: the name its presses
// carry, and whether any came through it.
struct ChannelInput {
  input::Via via = 0;
  std::atomic<bool> pressed{false};
};

std::shared_ptr<ChannelInput> new_channel_input() {
  static std::atomic<input::Via> last{0};
  auto c = std::make_shared<ChannelInput>();
  do c->via = ++last;
  while (c->via == 0);
  return c;
}

// The text is read once: what counts as a person's input, what gets the busy
// check and what the input thread injects are the same message, however its
// JSON was laid out. A text that is no input message ends here.
Task<void> input_stage(ChannelContext& ctx, ViewerChannel& ch, ChannelInput* from, std::string_view text) {
  auto msg = input::read_input_msg(text);
  if (!msg) co_return;
  if (from) {
    auto* d = std::get_if<input::Down>(&*msg);
    auto* k = std::get_if<input::Key>(&*msg);
    if (d) d->via = from->via;
    if (k && k->down) k->via = from->via;
    if (d || (k && k->down)) from->pressed.store(true);
  }
  co_await typing_step(ctx, ch, *msg);
  copy_focused_rect(ctx);
  input_lock::note_person_input();
  if (ctx.stamp) ctx.stamp->raise(std::chrono::steady_clock::now());
  if (!ctx.input) co_return;
  // A move also goes to the pending cell and is dropped when the queue is
  // full; any other message waits for room.
  co_await input::forward(*ctx.input, std::move(*msg));
}

Task<void> dispatch(const std::shared_ptr<ChannelContext>& ctx_ptr, const std::shared_ptr<ViewerChannel>& ch_ptr,
                    ChannelInput* from, std::string text) {
  auto& ctx = *ctx_ptr;
  auto& ch = *ch_ptr;
  const std::size_t len = text.size();
  if (len > MAX_CHANNEL_TEXT || !qm::is_valid_utf8(text)) co_return;
  auto& svc = *ctx.services;

  // One parse tells which recognisers can match: each of those that go by
  // "t" needs a JSON object with that kind.
  const auto parsed = json_text::parse_outside(text, VIEWER_DEPTH);
  const std::string kind = json_kind(parsed);
  if (kind == "ping") {
    co_await send(ch, pong_text(ping_number_of(parsed)));
    co_return;
  }
  if (kind == "dir" || kind == "get" || kind == "open") {
    co_await file_request(ctx_ptr, ch_ptr, std::move(text));
    co_return;
  }
  ClipRequest clip;
  if (kind == "clip") clip = svc.parse_clip_request(text);
  if (clip.kind == ClipRequest::Kind::get) {
    std::string reply = svc.clip_reply(svc.read_clipboard());
    co_await send(ch, std::move(reply));
    co_return;
  }
  if (clip.kind == ClipRequest::Kind::put) {
    (void)svc.write_clipboard(clip.text);
    co_return;
  }
  if (len > MAX_SMALL_TEXT) co_return;

  auto& clock = clock_of(ctx);
  auto since = clock.now() - ctx.clock_origin;
  std::uint64_t now_ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  auto stats = svc.log_viewer_stats(text, *ctx.stats_stamp, now_ms);
  if (stats.kind == StatsOutcome::Kind::line) err(stats.line);
  if (stats.kind != StatsOutcome::Kind::not_stats) co_return;
  if (text.starts_with(R"({"t":"vlay")")) co_return;
  if (kind == "mon" && svc.is_mon_request(text)) {
    if (ctx.status) ctx.status->screen_wanted.store(true);
    co_return;
  }
  if (auto q = kind == "q" ? svc.parse_quality_request(text) : std::nullopt) {
    if (ctx.view) {
      ctx.view->quality.store(std::min<std::uint8_t>(q->level, 3));
      ctx.view->fps.store(q->fps == 15 || q->fps == 60 ? static_cast<std::uint8_t>(q->fps) : 30);
    }
    co_return;
  }
  if (kind == "kf" && svc.is_keyframe_request(text)) {
    bool granted = ctx.picture_gate ? ctx.picture_gate(clock.now()) : true;
    if (granted && ctx.keyframe) ctx.keyframe->store(true);
    note_keyframe_request(ctx.session, clock.now());
    co_return;
  }
  if (kind == "loss" && svc.is_loss_note(text)) co_return;
  if (auto a = kind == "aud" ? svc.parse_audio_request(text) : AudioRequest::none; a != AudioRequest::none) {
    if (ctx.sound_on) ctx.sound_on->store(a == AudioRequest::on);
    co_return;
  }
  if ((kind == "surface" || kind == "focus") && ctx.streams && svc.surface_request(text, *ctx.streams)) co_return;
  auto win = svc.parse_window_request(text);
  if (win.kind != WinParse::Kind::not_window) {
    co_await window_request(ctx, ch, win);
    co_return;
  }
  co_await input_stage(ctx, ch, from, text);
}

std::mutex g_kf_mu;
std::vector<KeyframeRequest> g_kf;

}  // namespace

namespace {

Task<void> handle_on_channel(std::shared_ptr<ChannelContext> ctx, std::shared_ptr<ViewerChannel> channel,
                             std::shared_ptr<ChannelInput> from, std::string text) {
  if (!ctx || !channel || !ctx->services) co_return;
  try {
    co_await dispatch(ctx, channel, from.get(), std::move(text));
  } catch (...) {
    // Never fails towards the stack.
  }
}

void accept_from(const std::shared_ptr<ChannelContext>& ctx, std::shared_ptr<ViewerChannel> kept,
                 std::shared_ptr<ViewerChannel> replies, std::shared_ptr<ChannelInput> from,
                 const std::function<void(std::function<Task<void>(std::string)>)>& set_handler) {
  ctx->slot->put(std::move(kept));
  set_handler([ctx, replies, from](std::string text) { return handle_on_channel(ctx, replies, from, std::move(text)); });
}

}  // namespace

Task<void> handle_channel_message(std::shared_ptr<ChannelContext> ctx, std::shared_ptr<ViewerChannel> channel,
                                  std::string text) {
  return handle_on_channel(std::move(ctx), std::move(channel), nullptr, std::move(text));
}

void accept_channel(const std::shared_ptr<ChannelContext>& ctx, std::shared_ptr<ViewerChannel> kept,
                    std::shared_ptr<ViewerChannel> replies,
                    const std::function<void(std::function<Task<void>(std::string)>)>& set_handler) {
  accept_from(ctx, std::move(kept), std::move(replies), new_channel_input(), set_handler);
}

std::function<Task<void>(std::shared_ptr<rtc::DataChannel>)> data_channel_handler(std::shared_ptr<ChannelContext> ctx) {
  return [ctx](std::shared_ptr<rtc::DataChannel> ch) -> Task<void> {
    if (!ch) co_return;
    // Every channel is accepted, whatever its label or options.
    auto replies = std::make_shared<WeakRtcChannel>(ch);
    auto from = new_channel_input();
    accept_from(ctx, viewer_channel(ch), replies, from, [&ch](std::function<Task<void>(std::string)> on_text) {
      ch->on_message([on_text = std::move(on_text)](qm::Bytes data, bool) -> Task<void> {
        // Text or binary, the bytes are taken as UTF-8 text.
        return on_text(std::string(data.begin(), data.end()));
      });
    });
    // A channel that closes while the session goes on sends no more key-ups:
    // what was pressed through it is let go after its last texts, as at the
    // session's end. What the viewer holds through its other channels stays
    // held (a drag goes on, a chord still reaches the window).
    ch->on_close([pipe = std::weak_ptr<input::InputPipe>(ctx->input), from] {
      if (!from->pressed.load()) return;
      if (auto p = pipe.lock()) p->release_held(from->via);
    });
    co_return;
  };
}

std::string pong_text(double n) {
  // The shortest digits that read back as the same double, laid out without
  // an exponent: 1e300 is a one and 300 zeros, not the double's exact value.
  if (!std::isfinite(n) || n == 0) return R"({"t":"pong","n":0})";
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n, std::chars_format::scientific);
  std::string_view sci(buf.data(), r.ec == std::errc() ? r.ptr - buf.data() : 0);
  std::string out = R"({"t":"pong","n":)";
  auto e = sci.find('e');
  if (e == std::string_view::npos) return out + "0}";
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (mant.starts_with('-')) {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The value is 0.DIGITS times ten to the power `point`.
  int point = exp + 1;
  if (point <= 0) {
    out += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (std::size_t(point) >= digits.size()) {
    out += digits + std::string(std::size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  return out + "}";
}

std::string winr_text(std::uint64_t seq, const std::optional<std::string>& why) {
  std::string out = R"({"t":"winr","seq":)" + std::to_string(seq);
  if (!why) return out + R"(,"ok":true})";
  return out + R"(,"ok":false,"why":")" + *why + "\"}";
}

void note_keyframe_request(std::uint64_t session, Mono at) {
  static std::once_flag once;
  std::call_once(once, [] { encode::set_keyframe_requests_clearer([] { clear_keyframe_requests(); }); });
  if (!encode::HARDWARE_ENCODER_ACTIVE.load()) return;
  std::lock_guard lk(g_kf_mu);
  g_kf.push_back({session, at});
  std::erase_if(g_kf, [&](const KeyframeRequest& r) { return at >= r.at && at - r.at >= 10s; });
}

std::vector<KeyframeRequest> keyframe_requests() {
  std::lock_guard lk(g_kf_mu);
  return g_kf;
}

void clear_keyframe_requests() {
  std::lock_guard lk(g_kf_mu);
  g_kf.clear();
}

bool other_viewer_active(std::uint64_t session, Mono now) {
  auto o = input_owner();
  if (!o || !o->at || o->session == session) return false;
  return now < *o->at || now - *o->at < 1500ms;
}

}  // namespace peer
