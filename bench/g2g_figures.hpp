// The glass-to-glass benchmark's own arithmetic, apart from the programs it
// drives so that a test can check it: CPU seconds from /proc's stat texts,
// the sender's CPU with and without its screen-copy thread, and when two rows
// may be set against each other at all.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace g2g {

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
  std::string text() const { return std::to_string(w) + "x" + std::to_string(h); }
};

// Rows are compared only within this share of each other's bytes a frame.
inline constexpr double kBytesTolerance = 0.10;

// User plus system CPU clock ticks of a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat text. The name in parentheses may hold spaces
// and parentheses, so the fields are counted from the last ')'.
inline std::optional<long long> stat_ticks(std::string_view stat) {
  auto close_at = stat.rfind(')');
  if (close_at == std::string_view::npos || close_at + 2 > stat.size()) return std::nullopt;
  std::istringstream in{std::string(stat.substr(close_at + 1))};
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  char* end = nullptr;
  long long u = std::strtoll(fields[11].c_str(), &end, 10);
  if (*end) return std::nullopt;
  long long s = std::strtoll(fields[12].c_str(), &end, 10);
  if (*end || u < 0 || s < 0) return std::nullopt;
  return u + s;
}

// One thread as read at one moment: its id, its name (the task's comm) and
// its CPU seconds so far.
struct Task {
  int tid = 0;
  std::string name;
  double seconds = 0;
};

// A thread's share of the span, in CPU seconds a second.
struct Counted {
  int tid = 0;
  std::string name;
  double per_second = 0;
  bool copy = false;
};

// A sender's CPU over a span, in CPU seconds a second: the whole process
// (which also holds the threads that ended within the span), its copy
// threads, and what is left without them.
struct CpuSplit {
  double total = 0, copy = 0;
  std::vector<Counted> threads;  // every thread seen at the span's end
  // The copy threads that were seen at the start but not at the end: their
  // last part is then missing from `copy` (and still in `total`).
  int copy_threads_lost = 0;
  double without_copy() const { return total - copy; }
  int copy_threads() const {
    int n = 0;
    for (auto& t : threads) n += t.copy;
    return n;
  }
};

// `process_*`: the process's own CPU seconds at the span's ends; `before` /
// `after`: its threads then. A thread that started within the span counts
// from zero. Copy threads are those whose name `is_copy` picks.
template <class IsCopy>
CpuSplit split_cpu(double process_before, double process_after, const std::vector<Task>& before,
                   const std::vector<Task>& after, double span, IsCopy is_copy) {
  CpuSplit out;
  if (!(span > 0)) return out;
  auto was = [&](const Task& t) -> const Task* {
    for (auto& b : before)
      if (b.tid == t.tid && b.name == t.name) return &b;
    return nullptr;
  };
  for (auto& t : after) {
    const Task* b = was(t);
    double used = t.seconds - (b ? b->seconds : 0.0);
    if (used < 0) used = 0;
    Counted c{t.tid, t.name, used / span, static_cast<bool>(is_copy(t.name))};
    if (c.copy) out.copy += c.per_second;
    out.threads.push_back(std::move(c));
  }
  for (auto& b : before) {
    if (!is_copy(b.name)) continue;
    bool seen = false;
    for (auto& t : after) seen = seen || (t.tid == b.tid && t.name == b.name);
    if (!seen) ++out.copy_threads_lost;
  }
  out.total = std::max(0.0, process_after - process_before) / span;
  // The process's and the threads' figures are read one after the other and
  // tick at 1/100 s: the threads' sum may run a tick ahead of the process's.
  if (out.copy > out.total) out.total = out.copy;
  return out;
}

// Why two rows (the host's and GStreamer's) may not be set against each
// other, or nothing when they may: the same picture size, and bytes a frame
// within kBytesTolerance of each other.
inline std::optional<std::string> not_comparable(Size a, double a_bytes, Size b, double b_bytes) {
  if (a.w <= 0 || a.h <= 0 || b.w <= 0 || b.h <= 0) return "a picture size is not known";
  if (!(a == b)) return "the pictures differ in size (" + a.text() + " against " + b.text() + ")";
  if (!(a_bytes > 0) || !(b_bytes > 0)) return "a size a frame is not known";
  double r = a_bytes / b_bytes;
  if (std::fabs(a_bytes - b_bytes) > kBytesTolerance * b_bytes) {
    char b2[96];
    std::snprintf(b2, sizeof b2, "the bytes a frame differ by %.0f%% (more than %.0f%%)", std::fabs(r - 1) * 100,
                  kBytesTolerance * 100);
    return std::string(b2);
  }
  return std::nullopt;
}

// The rate to hold the host to next so that its bytes a frame come to
// `want`, from the rate `now` that gave `got` (the frames a second stay about
// the same, so bytes a frame follow the rate); 100 to 100000 kbit/s.
inline int next_hold_kbits(int now, double got, double want) {
  if (!(got > 0) || !(want > 0) || now <= 0) return now;
  double k = double(now) * want / got;
  if (k < 100) k = 100;
  if (k > 100'000) k = 100'000;
  return static_cast<int>(std::lround(k));
}

// The picture size at the end of the host's picture report
// ("...; 1280x720 at 30 fps chosen"), if there.
inline Size reported_size(std::string_view line) {
  auto end = line.rfind(" fps chosen");
  if (end == std::string_view::npos) return {};
  auto at = line.rfind(" at ", end);
  if (at == std::string_view::npos) return {};
  auto from = line.rfind(' ', at == 0 ? 0 : at - 1);
  from = from == std::string_view::npos ? 0 : from + 1;
  Size s;
  std::string t(line.substr(from, at - from));
  if (std::sscanf(t.c_str(), "%dx%d", &s.w, &s.h) != 2 || s.w <= 0 || s.h <= 0) return {};
  return s;
}

// ---- a span cut where the picture changed size ------------------------------

// A row's figures are read every half second over its span. A tick holds
// what the viewer's page saw since the tick before: the picture sizes it was
// shown, in order, each change once; the glass-to-glass times of the stamps
// it read; and, as they stand at the tick, the bytes and frames it received
// and the sender's CPU (process and threads).
struct Tick {
  double t = 0;  // seconds since the span's first tick
  std::vector<Size> sizes;
  std::vector<double> lat;
  std::size_t unread = 0;
  double bytes = 0, frames = 0;
  bool cpu_read = false;
  double cpu = 0;
  std::vector<Task> tasks;
};

// Intervals between ticks that saw a change of size are left out, so that
// neither size's figures hold the other's frames nor the keyframe that a new
// size starts with. A piece is a run of intervals that showed one size.
struct Piece {
  Size size;
  std::size_t from = 0, to = 0;  // ticks: the piece is the span from ticks[from] to ticks[to]
  double seconds = 0;
};

struct Cut {
  std::vector<Piece> pieces;
  int changes = 0;         // changes of size seen within the span (at its start too)
  double left_out = 0;     // seconds of intervals left out at changes
};

// ticks[0] is the span's start: its sizes are those seen before the span,
// the last of which was on screen as it began. An interval that saw no
// picture keeps the size shown before it.
inline Cut cut_span(const std::vector<Tick>& ticks) {
  Cut out;
  Size prev = ticks.empty() || ticks[0].sizes.empty() ? Size{} : ticks[0].sizes.back();
  bool known = prev.w > 0;
  std::optional<Piece> open;
  auto close = [&] {
    if (open) out.pieces.push_back(*open);
    open.reset();
  };
  for (std::size_t k = 1; k < ticks.size(); ++k) {
    const auto& seen = ticks[k].sizes;
    bool clean;
    Size size = prev;
    if (seen.empty()) {
      clean = known;
    } else {
      int here = 0;
      for (std::size_t i = 1; i < seen.size(); ++i) here += !(seen[i] == seen[i - 1]);
      if (known && !(seen.front() == prev)) ++here;
      out.changes += here;
      clean = here == 0;
      size = seen.back();
      prev = size, known = true;
    }
    double dt = ticks[k].t - ticks[k - 1].t;
    if (!clean) {
      close();
      if (known || !seen.empty()) out.left_out += dt;
      continue;
    }
    if (open && open->size == size) {
      open->to = k;
      open->seconds += dt;
    } else {
      close();
      open = Piece{size, k - 1, k, dt};
    }
  }
  close();
  return out;
}

// A row's figures at one picture size, over its pieces at that size that
// were long enough to count.
struct AtSize {
  Size size;
  double seconds = 0;
  int pieces = 0;
  // Pieces at this size too short to count: their number and time.
  int short_pieces = 0;
  double short_seconds = 0;
  std::vector<double> lat;
  std::size_t unread = 0;
  double bytes = 0, frames = 0;
  bool cpu_read = false;
  CpuSplit cpu;
  double frame_bytes() const { return frames > 0 ? bytes / frames : 0; }
  double shown() const { return seconds > 0 ? double(lat.size()) / seconds : 0; }
};

// A piece shorter than this is not counted: a few frames' figures, right
// beside a change, say little of a size.
inline constexpr double kMinPieceSeconds = 2.0;
// A row compares at one size only when it held that size this long.
inline constexpr double kMinCompareSeconds = 5.0;
// Ticks are half a second apart give or take a reading's time: four of them
// are 2 s.
inline constexpr double kTickSlack = 0.05;

// The cut's pieces summed by size, longest time first. The CPU figures of
// several pieces are weighed by their length.
template <class IsCopy>
std::vector<AtSize> per_size(const std::vector<Tick>& ticks, const Cut& cut, IsCopy is_copy,
                             double min_piece = kMinPieceSeconds) {
  std::vector<AtSize> out;
  auto at = [&](Size s) -> AtSize& {
    for (auto& a : out)
      if (a.size == s) return a;
    out.push_back({});
    out.back().size = s;
    out.back().cpu_read = true;
    return out.back();
  };
  for (auto& p : cut.pieces) {
    if (p.to >= ticks.size() || p.from >= p.to) continue;
    AtSize& a = at(p.size);
    if (p.seconds < min_piece - kTickSlack) {
      ++a.short_pieces;
      a.short_seconds += p.seconds;
      continue;
    }
    const Tick &b = ticks[p.from], &e = ticks[p.to];
    ++a.pieces;
    for (std::size_t k = p.from + 1; k <= p.to; ++k) {
      a.lat.insert(a.lat.end(), ticks[k].lat.begin(), ticks[k].lat.end());
      a.unread += ticks[k].unread;
    }
    a.bytes += std::max(0.0, e.bytes - b.bytes);
    a.frames += std::max(0.0, e.frames - b.frames);
    double was = a.seconds;
    a.seconds += p.seconds;
    if (!(b.cpu_read && e.cpu_read)) {
      a.cpu_read = false;
      continue;
    }
    CpuSplit s = split_cpu(b.cpu, e.cpu, b.tasks, e.tasks, p.seconds, is_copy);
    auto weigh = [&](double old, double add) { return (old * was + add * p.seconds) / a.seconds; };
    a.cpu.total = weigh(a.cpu.total, s.total);
    a.cpu.copy = weigh(a.cpu.copy, s.copy);
    a.cpu.copy_threads_lost += s.copy_threads_lost;
    for (auto& c : a.cpu.threads) c.per_second = weigh(c.per_second, 0);
    for (auto& t : s.threads) {
      Counted* mine = nullptr;
      for (auto& c : a.cpu.threads)
        if (c.tid == t.tid && c.name == t.name) mine = &c;
      if (!mine) {
        a.cpu.threads.push_back({t.tid, t.name, 0, t.copy});
        mine = &a.cpu.threads.back();
      }
      mine->per_second += t.per_second * p.seconds / a.seconds;
    }
  }
  std::erase_if(out, [](const AtSize& a) { return a.pieces == 0 && a.short_pieces == 0; });
  std::stable_sort(out.begin(), out.end(), [](const AtSize& x, const AtSize& y) { return x.seconds > y.seconds; });
  return out;
}

// The size a row is compared at: `want` when given (the other row's), else
// the one it showed longest; nothing, with the reason, when it did not hold
// that size for `min_seconds`.
inline std::optional<std::string> steady_part(const std::vector<AtSize>& sizes, Size want, const AtSize*& part,
                                              double min_seconds = kMinCompareSeconds) {
  part = nullptr;
  const AtSize* pick = nullptr;
  for (auto& a : sizes)
    if (want.w > 0 ? a.size == want : (!pick || a.seconds > pick->seconds)) pick = &a;
  char b[160];
  if (!pick) {
    if (want.w > 0) return "it never showed " + want.text();
    return std::string("it showed no picture of one size");
  }
  if (pick->seconds < min_seconds - kTickSlack) {
    std::snprintf(b, sizeof b, "it held %s for %.1f s only (%.0f s wanted)", pick->size.text().c_str(), pick->seconds,
                  min_seconds);
    return std::string(b);
  }
  part = pick;
  return std::nullopt;
}

// The file a row keeps for a closer look: `keep`-<row>-<screen><ext>, where
// each row of a run has a name of its own.
inline std::string row_file(const std::string& keep, const std::string& row, Size screen, const std::string& ext) {
  return keep + "-" + row + "-" + screen.text() + ext;
}

}  // namespace g2g
