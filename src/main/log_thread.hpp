#pragma once
// The log thread: bytes from the pipe become time-stamped lines in the log
// file, which is rotated to one older copy at 5 MiB.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/log_sink.hpp"

#include "platform/stdio.hpp"
#include "platform/system.hpp"

namespace main {

inline constexpr std::uintmax_t kRotateAt = 5'242'880;
// An unfinished line longer than this is written out as a line of its own,
// so a writer that never ends its line cannot grow the log thread without end.
inline constexpr std::size_t kLongestPending = 1 << 20;

// "YYYY-MM-DD HH:MM:SS.mmm " for a local time.
std::string log_prefix(const platform::LocalTime& t);

// Turns the bytes of successive reads into whole lines behind a prefix; an
// unfinished line waits for its line feed. A line that starts with the
// host's own mark (qm::kOwnLineMark) came in one write and is kept apart
// from the unfinished line of any other writer, which waits on for its end.
class LineAssembler {
 public:
  std::string feed(std::span<const std::uint8_t> bytes, std::string_view prefix);
  // What is still pending, as a last line (or two); empty when nothing is.
  std::string finish(std::string_view prefix);
  bool pending() const { return !pending_.empty() || in_own_; }

 private:
  std::string pending_;  // another writer's unfinished line
  std::string own_;      // the host's own line, cut by the end of a read
  bool in_own_ = false;
};

using LocalTimeSource = std::function<platform::LocalTime()>;

// Body of the log thread; returns at the end of the pipe, having closed it.
void log_pump(std::filesystem::path log_file, platform::PipeEnd read_end,
              LocalTimeSource now = platform::local_time);
void append_log(const std::filesystem::path& log_file, std::string_view bytes);
void rotate_log(const std::filesystem::path& log_file);

// True while the log thread holds bytes it has read but not yet written.
bool log_pump_busy();

}  // namespace main
