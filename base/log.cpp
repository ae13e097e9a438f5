#include "base/log.hpp"
#include "base/log_sink.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace qm {
namespace {
std::mutex g_mu;
std::atomic<void (*)()> g_drain{nullptr};
std::atomic<void (*)(std::string_view)> g_sink{nullptr};
void put(std::FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  auto sink = g_sink.load();
  if (sink) line += kOwnLineMark;
  line += text;
  line += '\n';
  std::lock_guard lk(g_mu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
}  // namespace
void out_line(std::string_view text) { put(stdout, text); }
void err_line(std::string_view text) { put(stderr, text); }
void set_line_sink(void (*sink)(std::string_view)) { g_sink.store(sink); }
void set_output_drain(void (*drain)()) { g_drain.store(drain); }
void end_output() {
  std::fflush(nullptr);
  if (auto d = g_drain.load()) d();
}
}  // namespace qm
