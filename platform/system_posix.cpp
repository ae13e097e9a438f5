// Stand-in: the arguments come from /proc/self/cmdline, program data lives
// under the temporary folder and every drive counts as fixed.
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "platform/cmdline.hpp"
#include "platform/system.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::optional<std::optional<std::filesystem::path>> g_program_data;
}  // namespace

std::u16string command_line() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  std::vector<std::u16string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(qm::utf8_to_utf16(all.substr(start, i - start)));
      start = i + 1;
    }
  }
  return join_command_line(args);
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string program_file() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::filesystem::path temp_folder() {
  if (auto t = env_var("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

std::optional<std::filesystem::path> program_data_folder() {
  std::lock_guard lk(g_mu);
  if (g_program_data) return *g_program_data;
  return temp_folder() / "quillmere-programdata";
}

LocalTime local_time() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm t{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
          static_cast<int>(tv.tv_usec / 1000)};
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

bool drive_is_fixed(char) { return true; }

#ifdef QM_TEST_HOOKS
void steer_program_data(std::optional<std::filesystem::path> folder) {
  std::lock_guard lk(g_mu);
  g_program_data = std::move(folder);
}
#endif

}  // namespace platform
