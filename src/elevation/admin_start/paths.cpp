#include "src/elevation/admin_start/paths.hpp"

#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/program_file.hpp"
#include "platform/system.hpp"

namespace admin_start {

std::string strip_long_prefix(std::string_view p) {
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  return std::string(p);
}

#ifdef QM_TEST_HOOKS
namespace {
std::mutex g_program_mu;
std::optional<std::string> g_program;
}  // namespace
void steer_program_path(std::optional<std::string> p) {
  std::lock_guard lk(g_program_mu);
  g_program = std::move(p);
}
#endif

std::string program_path() {
#ifdef QM_TEST_HOOKS
  {
    std::lock_guard lk(g_program_mu);
    if (g_program) return *g_program;
  }
#endif
  return strip_long_prefix(platform::program_file());
}

std::string parent_folder(std::string_view p) {
#ifdef _WIN32
  auto i = p.rfind('\\');
#else
  // The stand-in's paths use the Unix separator as well.
  auto i = p.find_last_of("\\/");
#endif
  if (i == std::string_view::npos || i == 0) return {};
  return std::string(p.substr(0, i));
}

std::string command_program(std::string_view line) {
  auto t = qm::trim(line);
  if (t.empty()) return {};
  if (t.front() == '"') {
    auto rest = t.substr(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  auto exe = qm::ascii_lower(t).find(".exe");
  if (exe != std::string::npos) return std::string(t.substr(0, exe + 4));
  auto end = t.find_first_of(" \t\r\n\v\f");
  return std::string(t.substr(0, end));
}

std::string normalise_path(std::string_view p) {
  std::string_view t = qm::trim(p);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string s(t);
  for (auto& c : s)
    if (c == '/') c = '\\';
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return qm::ascii_lower(s);
}

bool same_path(std::string_view a, std::string_view b) {
  auto na = normalise_path(a);
  return !na.empty() && na == normalise_path(b);
}

bool path_exists(std::string_view p) {
  std::error_code ec;
  return std::filesystem::exists(platform::to_path(p), ec);
}

bool rename(std::string_view from, std::string_view to) {
  return !platform::rename_file(platform::to_path(from), platform::to_path(to), true).has_value();
}

qm::Result<void> check_local_fixed_drive(std::string_view program) {
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (program.size() <= 3 || !ascii_letter(program[0]) || program[1] != ':' || program[2] != '\\')
    return qm::fail("the program is not on a local drive letter");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(platform::to_path(program), ec)) return qm::fail("the program file was not found");
  if (!platform::drive_is_fixed(program[0])) return qm::fail("the program is not on a fixed drive");
  return qm::ok();
}

bool is_link(const std::filesystem::path& p) { return platform::is_reparse_point(p); }

void remove_unless_link(const std::filesystem::path& p) {
  if (!is_link(p)) platform::delete_file(p);
}

}  // namespace admin_start
