#include "src/ui/tray/tray.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "platform/notices.hpp"

namespace tray {
namespace {

std::atomic<bool> g_sharing{false};
std::mutex g_mu;  // "tray": the kept sender
std::optional<qm::Chan<TrayCommand>> g_sender;
std::function<void()> g_session_end;      // under g_mu
std::function<void()> g_session_resumed;  // under g_mu

// Copied under the lock and run outside it: the handler may take long.
void run_latest(std::function<void()>& f) {
  std::function<void()> copy;
  {
    std::lock_guard lk(g_mu);
    copy = f;
  }
  if (copy) copy();
}

void send_command(std::uint8_t c) {
  std::lock_guard lk(g_mu);
  // A channel whose task has ended drops the byte.
  if (g_sender) g_sender->send(static_cast<TrayCommand>(c));
}

}  // namespace

void show_sharing(bool on) {
  g_sharing.store(on);
  platform::tray_icon::show_tip(on);
}

bool sharing_shown() { return g_sharing.load(); }

void on_session_end(std::function<void()> f) {
  std::lock_guard lk(g_mu);
  g_session_end = std::move(f);
}

void on_session_resumed(std::function<void()> f) {
  std::lock_guard lk(g_mu);
  g_session_resumed = std::move(f);
}

void thread_main(qm::Chan<TrayCommand> commands) {
  platform::tray_icon::Hooks hooks;
  hooks.window_made = [&commands] {
    std::lock_guard lk(g_mu);
    g_sender = commands;
  };
  hooks.command = send_command;
  hooks.sharing = [] { return g_sharing.load(); };
  hooks.session_ending = [] { run_latest(g_session_end); };
  hooks.session_goes_on = [] { run_latest(g_session_resumed); };
  auto ended = platform::tray_icon::run(hooks);
  if (ended.how == platform::tray_icon::End::quit) return;
  if (ended.how == platform::tray_icon::End::no_window) commands.close();
  qm::err_line("Quillmere: the tray icon did not start (" + ended.error + ").");
}

}  // namespace tray
