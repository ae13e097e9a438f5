#include "src/main/log_thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/files.hpp"

namespace main {
namespace {
std::atomic<bool> g_busy{false};
}  // namespace

std::string log_prefix(const platform::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

std::string LineAssembler::feed(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  std::string out;
  const char* b = reinterpret_cast<const char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (in_own_) {
      const void* lf = std::memchr(b + i, '\n', bytes.size() - i);
      std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - b) : bytes.size();
      own_.append(b + i, end - i);
      i = end;
      if (!lf) break;
      out += prefix;
      out += own_;
      out += '\n';
      own_.clear();
      in_own_ = false;
      ++i;
      continue;
    }
    const char c = b[i++];
    if (c == qm::kOwnLineMark) {
      in_own_ = true;
    } else if (c == '\n') {
      out += prefix;
      out += pending_;
      out += '\n';
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
  if (pending_.size() > kLongestPending || own_.size() > kLongestPending) out += finish(prefix);
  return out;
}

std::string LineAssembler::finish(std::string_view prefix) {
  std::string out;
  for (std::string* p : {&own_, &pending_}) {
    if (p->empty()) continue;
    out += prefix;
    out += *p;
    out += '\n';
    p->clear();
  }
  in_own_ = false;
  return out;
}

void rotate_log(const std::filesystem::path& log_file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(log_file, ec);
  if (ec || size < kRotateAt) return;
  auto older = log_file;
  older += ".1";
  platform::delete_file(older);
  std::filesystem::rename(log_file, older, ec);
}

void append_log(const std::filesystem::path& log_file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(log_file.parent_path(), ec);
  rotate_log(log_file);
  platform::append_to_file(log_file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void log_pump(std::filesystem::path log_file, platform::PipeEnd read_end, LocalTimeSource now) {
  LineAssembler lines;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = platform::read_pipe(read_end, buf);
    if (r.status == platform::ReadStatus::error) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    if (r.status == platform::ReadStatus::end) break;
    g_busy = true;
    std::string out = lines.feed(std::span(buf, r.n), log_prefix(now()));
    if (!out.empty()) append_log(log_file, out);
    g_busy = false;
  }
  if (lines.pending()) append_log(log_file, lines.finish(log_prefix(now())));
  platform::close_pipe_end(read_end);
}

bool log_pump_busy() { return g_busy; }

}  // namespace main
