#include "src/session/video.hpp"

#include <cmath>
#include <string>

#include "src/session/env.hpp"

namespace peer {

namespace {

using namespace std::chrono_literals;
using Dur = qm::Clock::Dur;

constexpr auto KEY_HOLD = 4s;
constexpr auto REQUEST_PAUSE = 3s;
constexpr auto STALE_AGE = 1s;

void err(std::string_view l) {
  auto& f = session_env().err_line;
  if (f) f(l);
}

// Time since `then`, zero when `then` lies ahead.
Dur since(Mono now, Mono then) { return now > then ? now - then : Dur::zero(); }

bool holding(const KeyframeGate& g, Mono now) {
  return g.key_awaited && g.last_grant && now < *g.last_grant + KEY_HOLD;
}

bool backing_off(const KeyframeGate& g, Mono now) {
  if (!g.last_grant) return false;
  auto limit = std::chrono::seconds(g.grants < 3 ? g.grants : 4);
  return since(now, *g.last_grant) < limit;
}

void grant(KeyframeGate& g, Mono now) {
  g.last_grant = now;
  if (g.grants != std::numeric_limits<std::uint32_t>::max()) ++g.grants;
  g.pending = false;
  g.key_awaited = true;
}

std::uint64_t whole_ms(Dur d) {
  if (d <= Dur::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_us(Dur d) {
  if (d <= Dur::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Milliseconds to the microsecond: a frame's send mostly takes less than a
// millisecond, which whole milliseconds a frame would count as nothing.
std::string ms_of_us(std::uint64_t us) {
  std::string frac = std::to_string(us % 1000);
  return std::to_string(us / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

std::mutex g_report_mu;
std::optional<Mono> g_latency_report;
std::atomic<std::uint64_t> g_latency_sum_ms{0}, g_send_sum_us{0}, g_latency_frames{0};

std::uint64_t count_waiting() {
  auto& subs = capture::STREAM_SUBSCRIBERS;
  std::lock_guard lk(subs.mu);
  std::uint64_t n = 0;
  for (auto& s : subs.list)
    if (s.active && s.active->load() != 0 && s.slot && s.slot->holds()) ++n;
  return n;
}

void clear_awaited(LockedGate& g) {
  std::lock_guard lk(g.mu);
  g.gate.key_awaited = false;
}

// The monitor and window streams: unpaced, no statistics.
qm::Task<bool> write_side(WriterStream& s, LockedGate& gate, qm::Clock& clock, const char* label) {
  if (!s.mailbox || !s.keyframe || !s.track) co_return false;
  auto f = take_frame(*s.mailbox, *s.keyframe, gate, clock.now());
  if (!f) co_return false;
  if (f->keyframe) clear_awaited(gate);
  auto r = co_await write_frame(s.track, std::move(*f), clock.wall(), s.last_captured);
  if (!r) err(std::string(label) + r.error().text);
  co_return true;
}

}  // namespace

Dur pace_budget(PaceBucket& b, Mono now, std::uint64_t bytes, std::uint32_t rate, bool key) {
  if (rate == 0) return Dur::zero();
  const double size = static_cast<double>(rate) * 1.2 * 0.125;
  auto capped = [size](double t) { return std::isnan(t) ? size : std::min(t, size); };
  if (now > b.last) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
    double elapsed = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    b.tokens = elapsed * size + capped(b.tokens);
    b.tokens = capped(b.tokens);
    b.last = now;
  } else {
    b.tokens = capped(b.tokens);
  }
  const double floor = key ? -size : 0.0;
  b.tokens -= static_cast<double>(bytes);
  if (b.tokens < floor) {
    double debt = (floor - b.tokens) / size;
    b.last += std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(std::llround(debt * 1e9)));
    b.tokens = floor;
  }
  return b.last > now ? b.last - now : Dur::zero();
}

bool KeyframeGate::ask(Mono now) {
  if (last_request && now >= *last_request + REQUEST_PAUSE) grants = 0;
  last_request = now;
  pending = true;
  if (holding(*this, now) || backing_off(*this, now)) return false;
  grant(*this, now);
  return true;
}

bool KeyframeGate::retry(Mono now) {
  if (holding(*this, now) || !pending || backing_off(*this, now)) return false;
  grant(*this, now);
  return true;
}

void request_keyframe(std::atomic<bool>& flag, LockedGate& gate, Mono now) {
  bool granted = false;
  {
    std::lock_guard lk(gate.mu);
    granted = gate.gate.ask(now);
  }
  if (granted) flag.store(true);
}

std::optional<EncodedFrame> take_frame(capture::FrameSlot& mailbox, std::atomic<bool>& flag, LockedGate& gate,
                                       Mono now) {
  auto f = mailbox.take();
  if (!f) return std::nullopt;
  if (f->keyframe) return f;
  if (since(now, f->captured_at) > STALE_AGE) {
    STALE_FRAMES.fetch_add(1);
    request_keyframe(flag, gate, now);
    return std::nullopt;
  }
  return f;
}

TrackWrite track_write(std::shared_ptr<rtc::SampleTrack> track) {
  return [track](rtc::Sample s) { return track->write_sample(std::move(s)); };
}

qm::Task<qm::Result<void>> write_frame(const TrackWrite& track, EncodedFrame frame, qm::Clock::Wall now,
                                       std::optional<Mono>& last_captured) {
  Dur since{0};
  if (last_captured && frame.captured_at > *last_captured)
    since = std::min<Dur>(frame.captured_at - *last_captured, std::chrono::hours(1));
  last_captured = frame.captured_at;
  rtc::Sample s(std::move(frame.data), since, now, 0);
  s.duration_before = true;
  co_return co_await track(std::move(s));
}

void note_picture_sent(Mono now, Dur latency, Dur send, std::uint64_t bytes, std::uint64_t waiting) {
  const std::uint64_t latency_ms = whole_ms(latency);
  g_latency_sum_ms.fetch_add(latency_ms);
  g_send_sum_us.fetch_add(whole_us(send));
  g_latency_frames.fetch_add(1);
  const auto interval = STALE_FRAMES.load() == 0 && latency_ms <= 100 ? 5s : 1s;
  bool due = false;
  {
    std::lock_guard lk(g_report_mu);
    if (!g_latency_report || std::chrono::duration_cast<std::chrono::seconds>(now - *g_latency_report) >= interval) {
      g_latency_report = now;
      due = true;
    }
  }
  if (due) {
    std::uint64_t n = g_latency_frames.exchange(0);
    if (n == 0) n = 1;
    std::uint64_t lat = g_latency_sum_ms.exchange(0), snd = g_send_sum_us.exchange(0), stale = STALE_FRAMES.exchange(0);
    err("Quillmere picture latency: " + std::to_string(lat / n) + " ms since the screen was read, send " +
        ms_of_us(snd / n) + " ms, stale dropped " + std::to_string(stale));
  }
  capture::SENT_BYTES.fetch_add(bytes);
  capture::SENT_LATENCY_MS.fetch_add(latency_ms);
  capture::SENT_FRAMES.fetch_add(1);
  capture::SENT_WAITING.fetch_add(waiting);
}

void reset_latency_report() {
  std::lock_guard lk(g_report_mu);
  g_latency_report.reset();
  g_latency_sum_ms = 0;
  g_send_sum_us = 0;
  g_latency_frames = 0;
}

qm::Task<bool> writer_step(VideoWriter& w, qm::Clock& clock) {
  auto now = clock.now();
  WriterStream* streams[3] = {&w.picture, &w.monitor, &w.window};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& g = w.gates->by_stream[i];
    bool granted = false;
    {
      std::lock_guard lk(g.mu);
      granted = g.gate.retry(now);
    }
    if (granted && streams[i]->keyframe) streams[i]->keyframe->store(true);
  }
  w.waiting = count_waiting();

  bool wrote = false;
  bool send = false;
  std::optional<capture::FrameSlot::Peek> look;
  if (w.picture.mailbox) look = w.picture.mailbox->peek();
  if (!look) {
    w.pace_deadline.reset();
  } else if (!(w.pace_deadline && *w.pace_deadline > now)) {
    PaceBucket copy = w.bucket;
    auto wait = pace_budget(copy, now, look->bytes, capture::VIDEO_RATE.load(), look->keyframe);
    if (wait == Dur::zero()) {
      w.pace_deadline.reset();
      send = true;
    } else {
      w.pace_deadline = now + wait;
    }
  }
  if (send && w.picture.keyframe && w.picture.track) {
    auto& gate = w.gates->picture();
    auto f = take_frame(*w.picture.mailbox, *w.picture.keyframe, gate, clock.now());
    if (f) {
      auto latency = since(clock.now(), f->captured_at);
      capture::note_probe(f->captured_at, whole_ms(latency));
      if (f->keyframe) clear_awaited(gate);
      const std::uint64_t bytes = f->data.size();
      (void)pace_budget(w.bucket, clock.now(), bytes, capture::VIDEO_RATE.load(), f->keyframe);
      auto sent_at = clock.now();
      auto r = co_await write_frame(w.picture.track, std::move(*f), clock.wall(), w.picture.last_captured);
      if (!r) err("Vell picture: " + r.error().text);
      else note_picture_sent(clock.now(), latency, since(clock.now(), sent_at), bytes, w.waiting);
      wrote = true;
    }
  }
  bool m = co_await write_side(w.monitor, w.gates->monitor(), clock, "Vell monitor: ");
  bool win = co_await write_side(w.window, w.gates->window(), clock, "Vell window: ");
  co_return wrote || m || win;
}

}  // namespace peer
