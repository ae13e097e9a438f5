#include "src/encode/problems.hpp"

#include <mutex>

#include "platform/elevated.hpp"

namespace encode {
namespace {
std::mutex g_mu;
std::function<void(const std::string&)> g_sink;
std::string g_text;
std::optional<bool> g_elevated;
}  // namespace

void set_problem_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

void set_last_problem(std::string_view text) {
  std::function<void(const std::string&)> sink;
  std::string copy(text);
  {
    std::lock_guard lk(g_mu);
    g_text = copy;
    sink = g_sink;
  }
  if (sink) sink(copy);
}

std::string last_problem() {
  std::lock_guard lk(g_mu);
  return g_text;
}

bool elevated() {
  {
    std::lock_guard lk(g_mu);
    if (g_elevated) return *g_elevated;
  }
  return platform::ELEVATED;
}

#ifdef QM_TEST_HOOKS
void steer_elevated(std::optional<bool> v) {
  std::lock_guard lk(g_mu);
  g_elevated = v;
}
#endif

}  // namespace encode
