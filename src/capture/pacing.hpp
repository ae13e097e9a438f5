#pragma once
// What each picture may cost: the picture levels, the stepping of the level
// from encode results, the keyframe that repairs frames dropped at a viewer,
// the link control that holds the rate under the viewer's estimate, and the
// target rate handed to the encoder. Pure rules over instants the caller
// passes in.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "src/capture/frames.hpp"

namespace capture {

struct LevelRow {
  std::uint32_t height_cap;
  std::uint32_t base_rate;
  std::uint32_t gdi_width;
  std::uint32_t gdi_height;
};
const LevelRow& level_row(std::uint8_t level);  // levels above 3 read row 3
// min(base x factor / 60, 10,000,000); factor 45, 60, 120 at 15, 30, 60 fps.
std::uint32_t level_rate(std::uint8_t level, std::uint32_t fps);
// The GDI size row while busy: min(quality, max(level, 1), 3).
std::uint8_t gdi_row(std::uint8_t quality, std::uint8_t level);
std::uint8_t quality_choice(std::uint8_t q);  // above 3 counts as 3
std::uint32_t fps_choice(std::uint8_t f);     // 15 or 60 as set, else 30

// Bits of the encoded frames of the last second (an entry exactly 1 s old
// still counts), saturated to 32 bits.
class RateWindow {
 public:
  void push(Mono now, std::uint64_t bytes);
  std::uint32_t bits(Mono now);

 private:
  void trim(Mono now);
  std::deque<std::pair<Mono, std::uint64_t>> q_;
};

// The picture level and its stepping.
struct Pace {
  std::uint8_t level = 2;
  std::uint8_t cap = 2;
  std::uint32_t fps = 30;
  std::optional<Mono> hold_until;
  std::uint32_t slow_streak = 0;
  std::optional<Mono> good_since;
  // A level stepped up to and soon stepped down from again is not tried
  // again until it has waited as long as it lasted plus the steady time,
  // doubled for each such failure in a row: on a load that sits between two
  // levels the picture otherwise changes size every few seconds.
  std::optional<Mono> raised_at;  // when the level now in force was stepped up to
  std::optional<Mono> raise_after;
  std::uint32_t failed_raises = 0;

  static Pace start(std::uint8_t quality, std::uint8_t fps_setting);
  // Applies the viewer's settings; the picture reason when they changed.
  std::optional<const char*> apply_view(std::uint8_t quality, std::uint8_t fps_setting, Mono now);
  // A keyframe result: no level change within 1.5 s of it.
  void keyframe_seen(Mono now);

  struct Step {
    bool changed = false;
    bool down = false;
    std::uint8_t from = 0, to = 0;
    std::string why;  // for the pace line
  };
  // After a successful result with output.
  Step step(Mono now, Nanos encode_time, std::uint32_t result_fps, bool backlog_echo);
};

// When a screen copy that the loop waits for starts: so that it ends as its
// picture falls due. Copying first and then holding the copy to its time
// makes each picture wait a copy's time late, and copying again at the end
// of the hold makes the picture late whenever one copy is slower than the
// one before. The lead is taken from the recent copies, high enough that
// their usual spread still ends in time, but it ignores the few slowest
// (an outlier would start the next copies far too early) and never exceeds
// one interval.
class CopySchedule {
 public:
  void took(Nanos copy);
  // A copy's time that the recent ones kept within, plus the sleep's own
  // slack; zero before the first copy.
  Nanos lead() const;
  // The instant to start the copy for a picture due at `due`.
  Mono start_for(Mono due, Nanos interval) const;

 private:
  std::array<Nanos, 9> recent_{};
  std::size_t count_ = 0, next_ = 0;
};

// The keyframe forced when frames were dropped at a viewer, with back-off.
struct KeyRepair {
  bool outstanding = false;
  std::optional<Mono> forced_at;        // tested against the missing result
  std::optional<Mono> forced_at_limit;  // tested against the back-off limit
  bool pending = false;
  std::uint32_t n = 0;
  std::optional<Mono> last_drop;

  // True when a keyframe is forced now.
  bool drop_event(Mono now);
  bool end_of_pass(Mono now);
  void keyframe_result() { outstanding = false; }

 private:
  bool within_limit(Mono now) const;
  void force(Mono now);
};

// The link control against the slowest fresh estimate.
struct LinkControl {
  bool holding = false;
  std::uint32_t hold_rate = 0;
  struct Episode {
    Mono start;
    std::uint32_t baseline = 0;
    std::uint32_t highest = 0;
    bool fell = false;
  };
  std::optional<Episode> episode;
  std::optional<Mono> last_ramp;
  std::optional<Mono> low_use_since;
  std::optional<Mono> hold_gate;
  // While holding, the hold probes above the estimate once no loss was
  // reported for a while: a viewer's estimate grows only when more than it
  // arrives, so a hold that sent only what it was told would never end.
  std::optional<Mono> probe_from;
  std::uint32_t probe_peak = 0;  // the highest estimate since the last back-off
  // A probe that reached the level's rate without loss proved this estimate
  // too low: it starts no new hold until it falls by a tenth, rises by a
  // quarter or loss is reported.
  std::optional<std::uint32_t> proven_low;

  // One pass: R the estimate (none when no fresh one), S the bits of the
  // last second, `loss` a new report of loss from a viewer. Answers the
  // line to print, if any.
  std::optional<std::string> step(Mono now, std::optional<std::uint32_t> remb, std::uint32_t sent_bits,
                                  std::uint32_t level_rate, bool loss = false);
  // The estimate the encoder's rate follows: the viewer's, or while a probe
  // allows more, what the hold allows.
  std::optional<std::uint32_t> steering(std::optional<std::uint32_t> remb) const;
  // A successful result with output while holding moves the hold gate.
  void result(Mono now, std::uint64_t size, bool keyframe);
  bool gate_ahead(Mono now) const { return holding && hold_gate && *hold_gate > now; }
};

inline constexpr const char* kKeepsUp = "Quillmere link: the viewer's link keeps up again. Sending at the full rate.";

std::uint32_t target_rate(std::optional<std::uint32_t> remb, std::uint32_t level_rate);

// The lowest estimate of at least 50,000 bit/s stamped within 3 s.
std::optional<std::uint32_t> lowest_fresh_remb(Mono now);

// The stamp of the newest reception report within 3 s that lost more than
// 2 % of the packets, if any.
std::optional<std::uint64_t> newest_loss_report(Mono now);

}  // namespace capture
