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

// The file a row keeps for a closer look: `keep`-<row>-<screen><ext>, where
// each row of a run has a name of its own.
inline std::string row_file(const std::string& keep, const std::string& row, Size screen, const std::string& ext) {
  return keep + "-" + row + "-" + screen.text() + ext;
}

}  // namespace g2g
