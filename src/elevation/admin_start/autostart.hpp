#pragma once
// Plain autostarts of this program (Run-key values and Startup shortcuts),
// turned off while it starts as administrator and put back afterwards. Each
// turned-off one is an entry of `admin_moved`: "run", name, command, or
// "lnk", path, path + kOffMarker, separated by U+001F.
#include <string>
#include <vector>

namespace admin_start {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kOffMarker = ".quillmere-admin-start-off";

struct RunValue {
  std::string name, command;
};
// The REG_SZ and REG_EXPAND_SZ values of a "reg query" listing.
std::vector<RunValue> parse_run_values(std::string_view listing);

// Appends an entry to `moved` for each autostart it turned off; gives their
// number.
int turn_off_plain_autostarts(std::vector<std::string>& moved);
// Puts back what `moved` records; leaves in it only the entries to try again
// later and gives the number put back.
int put_back_plain_autostarts(std::vector<std::string>& moved);

}  // namespace admin_start
