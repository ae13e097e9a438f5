// Stand-in: a terminal has neither a title the host owns nor DPI modes; the
// title asked for is kept for tests.
#include <mutex>
#include <string>

#include "platform/console.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::u16string g_title;
}  // namespace

void set_console_title(std::u16string_view title) {
  std::lock_guard lk(g_mu);
  g_title = title;
}
void set_dpi_awareness_v2() {}

#ifdef QM_TEST_HOOKS
std::u16string console_title() {
  std::lock_guard lk(g_mu);
  return g_title;
}
#endif
}  // namespace platform
