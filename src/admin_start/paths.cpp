#include "src/admin_start/paths.hpp"

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace admin_start {

std::string strip_long_prefix(std::string_view p) {
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  return std::string(p);
}

std::string program_path() { return strip_long_prefix(platform::program_file()); }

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
