#include "src/capture/pacing.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace capture {

using namespace std::chrono_literals;

namespace {

constexpr std::array<LevelRow, 4> kLevels{{
    {360, 1'600'000, 640, 360},
    {480, 2'600'000, 848, 480},
    {720, 4'500'000, 1280, 720},
    {1080, 6'500'000, 1920, 1080},
}};

double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

std::uint32_t sat32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

constexpr Nanos kRaiseProved = 30s;
constexpr Nanos kRaiseWaitMax = 120s;

}  // namespace

const LevelRow& level_row(std::uint8_t level) { return kLevels[std::min<std::uint8_t>(level, 3)]; }

std::uint32_t level_rate(std::uint8_t level, std::uint32_t fps) {
  std::uint64_t factor = fps == 15 ? 45 : fps == 60 ? 120 : 60;
  std::uint64_t r = static_cast<std::uint64_t>(level_row(level).base_rate) * factor / 60;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, 10'000'000));
}

std::uint8_t gdi_row(std::uint8_t quality, std::uint8_t level) {
  return std::min<std::uint8_t>({quality, std::max<std::uint8_t>(level, 1), 3});
}

void CopySchedule::took(Nanos copy) {
  recent_[next_] = std::max(copy, Nanos(0));
  next_ = (next_ + 1) % recent_.size();
  count_ = std::min(count_ + 1, recent_.size());
}

Nanos CopySchedule::lead() const {
  if (count_ == 0) return Nanos(0);
  std::array<Nanos, 9> sorted = recent_;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
  // Of nine copies the seventh: the two slowest may be outliers.
  return sorted[count_ * 3 / 4] + 1ms;
}

Mono CopySchedule::start_for(Mono due, Nanos interval) const { return due - std::min(lead(), interval); }

std::uint8_t quality_choice(std::uint8_t q) { return std::min<std::uint8_t>(q, 3); }
std::uint32_t fps_choice(std::uint8_t f) { return f == 15 || f == 60 ? f : 30; }

void RateWindow::trim(Mono now) {
  while (!q_.empty() && now - q_.front().first > 1s) q_.pop_front();
}

void RateWindow::push(Mono now, std::uint64_t bytes) {
  q_.emplace_back(now, bytes);
  trim(now);
}

std::uint32_t RateWindow::bits(Mono now) {
  trim(now);
  std::uint64_t sum = 0;
  for (const auto& e : q_) sum += e.second;
  return sat32(sum > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : sum * 8);
}

Pace Pace::start(std::uint8_t quality, std::uint8_t fps_setting) {
  Pace p;
  p.level = p.cap = quality_choice(quality);
  p.fps = fps_choice(fps_setting);
  return p;
}

std::optional<const char*> Pace::apply_view(std::uint8_t quality, std::uint8_t fps_setting, Mono now) {
  std::uint8_t q = quality_choice(quality);
  std::uint32_t f = fps_choice(fps_setting);
  if (q == cap && f == fps) return std::nullopt;
  const char* reason;
  if (q != cap) {
    level = cap = q;
    hold_until = now + 2s;
    good_since.reset();
    slow_streak = 0;
    raised_at.reset();
    raise_after.reset();
    failed_raises = 0;
    reason = "the viewer chose another quality";
  } else {
    reason = "the viewer chose another fps";
  }
  fps = f;
  return reason;
}

void Pace::keyframe_seen(Mono now) {
  slow_streak = 0;
  Mono until = now + 1500ms;
  if (!hold_until || *hold_until < until) hold_until = until;
}

Pace::Step Pace::step(Mono now, Nanos encode_time, std::uint32_t result_fps, bool backlog_echo) {
  Nanos limit = result_fps >= 2 ? std::max<Nanos>(Nanos(1'000'000'000 / result_fps), Nanos(33'000'000)) * 3 / 2
                                : Nanos(1'500'000'000);
  bool slow = encode_time > limit;
  if (slow || backlog_echo) {
    slow_streak = sat_inc(slow_streak);
    good_since.reset();
  } else {
    if (!good_since) good_since = now;
    slow_streak = 0;
  }
  Step s;
  s.from = level;
  // A raised level that held this long has proved itself.
  if (raised_at && now - *raised_at >= kRaiseProved) {
    raised_at.reset();
    failed_raises = 0;
  }
  if (hold_until && now < *hold_until) return s;
  if (level > 0 && slow_streak >= 3) {
    if (raised_at) {
      failed_raises = sat_inc(failed_raises);
      Nanos wait = (now - *raised_at) + 3s;
      for (std::uint32_t i = 1; i < failed_raises && wait < kRaiseWaitMax; ++i) wait *= 2;
      raise_after = now + std::min<Nanos>(wait, kRaiseWaitMax);
      raised_at.reset();
    }
    --level;
    s.down = true;
    if (backlog_echo)
      s.why = "frames were still waiting for the viewer";
    else if (slow)
      s.why = "encode took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(encode_time).count()) +
              " ms";
    else
      s.why = "falling behind";
  } else if (good_since && slow_streak == 0 && now - *good_since >= 3s && level < cap &&
             (!raise_after || now >= *raise_after)) {
    ++level;
    raised_at = now;
    raise_after.reset();
    s.why = "3 s steady";
  } else {
    return s;
  }
  hold_until = now + 2s;
  good_since.reset();
  slow_streak = 0;
  s.changed = true;
  s.to = level;
  return s;
}

bool KeyRepair::within_limit(Mono now) const {
  if (!forced_at_limit) return false;
  Nanos limit = std::chrono::seconds(n < 3 ? n : 4);
  return now - *forced_at_limit < limit;
}

void KeyRepair::force(Mono now) {
  n = sat_inc(n);
  outstanding = true;
  pending = false;
  forced_at = forced_at_limit = now;
}

bool KeyRepair::drop_event(Mono now) {
  if (last_drop && now - *last_drop >= 3s) n = 0;
  last_drop = now;
  if (outstanding && forced_at && now - *forced_at < 4s) {
    pending = true;
    return false;
  }
  if (within_limit(now)) {
    pending = true;
    return false;
  }
  force(now);
  return true;
}

bool KeyRepair::end_of_pass(Mono now) {
  if (outstanding && forced_at) {
    if (!(now - *forced_at >= 4s && pending)) return false;
  } else if (!pending) {
    return false;
  }
  if (within_limit(now)) return false;  // stays pending
  force(now);
  return true;
}

namespace {
// Quiet time after the hold starts or backs off before it probes again, and
// how fast a probe raises the allowance.
constexpr Nanos kProbePause = 3s;
constexpr double kProbeGrowth = 0.5;  // a second
}  // namespace

std::optional<std::string> LinkControl::step(Mono now, std::optional<std::uint32_t> remb, std::uint32_t sent,
                                             std::uint32_t rate, bool loss) {
  if (!remb) {
    episode.reset();
    low_use_since.reset();
    hold_gate.reset();
    if (!holding) return std::nullopt;
    holding = false;
    return std::string(kKeepsUp);
  }
  std::uint64_t R = *remb, S = sent;
  std::uint32_t floor = static_cast<std::uint32_t>(std::max<std::uint64_t>(R * 9 / 10, 150'000));
  if (!holding) {
    // An estimate that creeps up by a few percent is still the one proven
    // low; one that falls or jumps is news.
    if (proven_low && (loss || R * 10 < static_cast<std::uint64_t>(*proven_low) * 9 ||
                       R * 4 > static_cast<std::uint64_t>(*proven_low) * 5))
      proven_low.reset();
    if (S < 500'000 || R * 10 >= S * 9 || proven_low) {
      episode.reset();
      return std::nullopt;
    }
    if (!episode) {
      episode = Episode{now, *remb, *remb, false};
    } else {
      episode->fell = episode->fell || R * 100 < static_cast<std::uint64_t>(episode->highest) * 95;
      episode->highest = std::max(episode->highest, *remb);
    }
    Nanos age = now - episode->start;
    if (age < 1500ms) return std::nullopt;
    if (!episode->fell && static_cast<double>(R) > episode->baseline * (1 + 0.04 * seconds(age))) {
      episode = Episode{now, *remb, *remb, false};  // still climbing
      return std::nullopt;
    }
    holding = true;
    hold_rate = floor;
    episode.reset();
    low_use_since.reset();
    hold_gate.reset();
    last_ramp = now;
    probe_from = now + kProbePause;
    probe_peak = *remb;
    return "Quillmere link: the viewer's link takes " + std::to_string(R / 1000) + " kbit/s and " +
           std::to_string(S / 1000) + " kbit/s is going out. Holding the picture to " + std::to_string(floor / 1000) +
           " kbit/s.";
  }
  double e = last_ramp ? seconds(now - *last_ramp) : 0.0;
  last_ramp = now;
  std::uint32_t next;
  probe_peak = std::max(probe_peak, *remb);
  // Loss, or an estimate that fell by a tenth, ends a probe: back under the
  // estimate, and quiet for a while before the next.
  bool back_off = loss || R * 10 < static_cast<std::uint64_t>(probe_peak) * 9;
  bool probing = probe_from && now >= *probe_from;
  if (back_off) {
    next = floor;
    probe_from = now + kProbePause;
    probe_peak = *remb;
  } else if (probing && S >= std::max(hold_rate, floor) / 2) {
    double raised = std::max(hold_rate, floor) * (1 + kProbeGrowth * std::min(e, 1.0));
    next = static_cast<std::uint32_t>(std::min<double>(raised, 4294967295.0));
  } else if (probing) {
    next = std::max(hold_rate, floor);  // the picture does not use what it has
  } else if (hold_rate <= floor) {
    double ramped = hold_rate * (1 + 0.1 * std::min(e, 1.0));
    next = static_cast<std::uint32_t>(std::min<double>(std::max<double>(ramped, hold_rate), floor));
  } else {
    next = floor;
  }
  if (next >= rate) {
    if (probing && !back_off) proven_low = *remb;
    holding = false;
    hold_gate.reset();
    low_use_since.reset();
    return std::string(kKeepsUp);
  }
  hold_rate = next;
  if (S < next / 2) {
    if (!low_use_since) low_use_since = now;
    if (now - *low_use_since >= 10s) {
      holding = false;
      hold_gate.reset();
      low_use_since.reset();
      return std::string(kKeepsUp);
    }
  } else {
    low_use_since.reset();
  }
  return std::nullopt;
}

std::optional<std::uint32_t> LinkControl::steering(std::optional<std::uint32_t> remb) const {
  if (!holding || !remb) return remb;
  std::uint64_t above = static_cast<std::uint64_t>(hold_rate) * 10 / 9;
  if (above <= *remb) return remb;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(above, 4294967295u));
}

void LinkControl::result(Mono now, std::uint64_t size, bool keyframe) {
  if (keyframe || !holding) return;
  Mono from = (!hold_gate || *hold_gate < now) ? now : *hold_gate;
  double secs = static_cast<double>(size) * 8 / std::max<std::uint32_t>(hold_rate, 1);
  Mono gate = from + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(secs));
  hold_gate = std::min(gate, now + 1s);
}

std::uint32_t target_rate(std::optional<std::uint32_t> remb, std::uint32_t rate) {
  std::uint64_t B = std::max<std::uint32_t>(rate, 300'000);
  if (remb && *remb != 0) {
    std::uint64_t T = static_cast<std::uint64_t>(*remb) * 85 / 100;
    std::uint64_t L = std::min<std::uint64_t>({std::max<std::uint64_t>(B / 4, 300'000), B, 1'000'000});
    return static_cast<std::uint32_t>(std::max(std::min(T, B), L));
  }
  return static_cast<std::uint32_t>(B * 7 / 10);
}

std::optional<std::uint32_t> lowest_fresh_remb(Mono now) {
  std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - ESTIMATE_CLOCK).count();
  std::lock_guard lk(REMB_ESTIMATES.mu);
  std::optional<std::uint32_t> best;
  for (const auto& e : REMB_ESTIMATES.list) {
    if (e.stamp == 0 || e.estimate < 50'000) continue;
    std::int64_t age = now_ms + 1 - static_cast<std::int64_t>(e.stamp);
    if (age < 0) age = 0;
    if (age > 3000) continue;
    if (!best || e.estimate < *best) best = e.estimate;
  }
  return best;
}

std::optional<std::uint64_t> newest_loss_report(Mono now) {
  std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - ESTIMATE_CLOCK).count();
  std::lock_guard lk(REMB_ESTIMATES.mu);
  std::optional<std::uint64_t> newest;
  for (const auto& e : REMB_ESTIMATES.list) {
    if (e.lost_stamp == 0 || e.lost <= 5) continue;
    std::int64_t age = now_ms + 1 - static_cast<std::int64_t>(e.lost_stamp);
    if (age > 3000) continue;
    if (!newest || e.lost_stamp > *newest) newest = e.lost_stamp;
  }
  return newest;
}

}  // namespace capture
