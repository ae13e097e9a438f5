// Stand-in: no window; tests answer in its place.
#include <mutex>

#include "platform/message_box.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::function<BoxAnswer(const std::string&, BoxButtons)> g_fn;
}  // namespace

BoxAnswer ask_box(const std::string& text, const std::string&, BoxButtons buttons) {
  std::function<BoxAnswer(const std::string&, BoxButtons)> f;
  {
    std::lock_guard lk(g_mu);
    f = g_fn;
  }
  return f ? f(text, buttons) : BoxAnswer::failed;
}

#ifdef QM_TEST_HOOKS
void steer_ask_box(std::function<BoxAnswer(const std::string&, BoxButtons)> f) {
  std::lock_guard lk(g_mu);
  g_fn = std::move(f);
}
#endif

}  // namespace platform
