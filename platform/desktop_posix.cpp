#include <pthread.h>

#include <mutex>

#include "base/text.hpp"
#include "platform/desktop.hpp"

namespace platform::desktop {
namespace {
std::mutex g_mu;
std::vector<std::string> g_opened;
}  // namespace

unsigned dpi_for_system() { return 96; }

void install_console_ctrl_handler(bool (*)(unsigned)) {}

void open_url(std::string_view url) {
  std::lock_guard lk(g_mu);
  g_opened.emplace_back(url);
}

void name_this_thread(std::u16string_view name) {
  std::string n = qm::utf16_to_utf8(name).substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

#if defined(QM_TEST_HOOKS)
std::vector<std::string> opened_urls() {
  std::lock_guard lk(g_mu);
  return g_opened;
}
#endif

}  // namespace platform::desktop
