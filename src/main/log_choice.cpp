#include "src/main/log_choice.hpp"

#include <span>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/log_sink.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/main/log_thread.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"

namespace main {
namespace {
using std::filesystem::path;

std::optional<platform::PipeEnd> g_read_end;
// Written to by the host's own lines once the capture runs; never closed.
platform::PipeEnd g_write_end{};

void make_dirs(const path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
}

bool probe_folder(const LogEnv& env, const path& folder) {
  if (env.is_link(folder)) return false;
  path probe = folder / ".quillmere-write-probe";
  if (env.is_link(probe)) return false;
  auto r = env.create_new(probe);
  if (r != platform::CreateNew::created) return false;  // a reparse point found is left alone
  env.remove(probe);
  return true;
}
}  // namespace

std::optional<path> choose_log_file(const LogEnv& env) {
  std::optional<path> folder;
  if (!env.program_path.empty()) {
    auto parent = platform::to_path(env.program_path).parent_path();
    if (!parent.empty()) folder = parent;
  }
  if (env.elevated && !env.location_is_clean(env.program_path)) return std::nullopt;
  if (folder && probe_folder(env, *folder)) return *folder / "quillmere.log";
  if (env.elevated) return std::nullopt;
  path base = env.local_app_data ? platform::to_path(*env.local_app_data) : env.temp_folder();
  path dir = base / "Quillmere";
  env.make_dirs(dir);
  return dir / "quillmere.log";
}

LogEnv real_log_env() {
  LogEnv e;
  e.elevated = platform::ELEVATED;
  e.program_path = admin_start::program_path();
  e.location_is_clean = [](const std::string& p) { return admin_start::program_write_warning(p).is_clean(); };
  e.is_link = [](const path& p) { return admin_start::is_link(p); };
  e.create_new = [](const path& p) { return platform::create_new_file(p, true); };
  e.remove = [](const path& p) { platform::delete_file(p); };
  e.local_app_data = platform::env_var("LOCALAPPDATA");
  e.temp_folder = platform::temp_folder;
  e.make_dirs = make_dirs;
  return e;
}

Capture start_capture(const path& log_file) {
  make_dirs(log_file.parent_path());
  rotate_log(log_file);
  auto pipe = platform::make_pipe();
  if (!pipe) return Capture::no_pipe;
  // The thread starts before the handles move, so a thread that cannot start
  // leaves standard output and error where they were to report it.
  auto read_end = pipe->read;
  if (!qm::start_detached([log_file, read_end] { log_pump(log_file, read_end, platform::local_time); })) {
    platform::close_pipe_end(pipe->read);
    platform::close_pipe_end(pipe->write);
    return Capture::thread_failed;
  }
  g_read_end = pipe->read;
  g_write_end = pipe->write;
  platform::redirect_std(pipe->write);
  // The host's own lines bypass the C runtime, which may split a write.
  qm::set_line_sink([](std::string_view line) {
    platform::write_pipe(g_write_end, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  });
  return Capture::started;
}

void drain_log(std::chrono::milliseconds limit) {
  if (!g_read_end) return;
  auto until = std::chrono::steady_clock::now() + limit;
  int quiet = 0;
  while (quiet < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool idle = platform::pipe_waiting(*g_read_end) == 0 && !log_pump_busy();
    quiet = idle ? quiet + 1 : 0;
  }
}

}  // namespace main
