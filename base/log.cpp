#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace qm {
namespace {
std::mutex g_mu;
std::atomic<void (*)()> g_drain{nullptr};
void put(std::FILE* f, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lk(g_mu);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
}  // namespace
void out_line(std::string_view text) { put(stdout, text); }
void err_line(std::string_view text) { put(stderr, text); }
void set_output_drain(void (*drain)()) { g_drain.store(drain); }
void end_output() {
  std::fflush(nullptr);
  if (auto d = g_drain.load()) d();
}
}  // namespace qm
