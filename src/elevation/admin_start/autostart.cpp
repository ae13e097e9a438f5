#include "src/elevation/admin_start/autostart.hpp"

#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/tools.hpp"
#include "base/text.hpp"
#include "platform/shortcuts.hpp"

namespace admin_start {
namespace {

constexpr char kSep = '\x1f';

std::vector<std::string> fields_of(std::string_view entry) {
  std::vector<std::string> out;
  for (;;) {
    auto i = entry.find(kSep);
    out.emplace_back(entry.substr(0, i));
    if (i == std::string_view::npos) return out;
    entry.remove_prefix(i + 1);
  }
}

std::string entry(std::string_view kind, std::string_view a, std::string_view b) {
  std::string e(kind);
  e += kSep;
  e += a;
  e += kSep;
  e += b;
  return e;
}

bool run_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  auto u = qm::utf8_to_utf16(name);
  for (char16_t c : u)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') return false;
  return true;
}

bool shortcut_entry_ok(const std::vector<std::string>& f, const std::string& startup) {
  if (qm::trim(startup).empty()) return false;
  const std::string& path = f[1];
  if (f[2] != path + kOffMarker) return false;
  if (path.empty() || path.find('/') != std::string::npos || path.find(kSep) != std::string::npos) return false;
  if (path.size() < 4 || qm::ascii_lower(std::string_view(path).substr(path.size() - 4)) != ".lnk") return false;
  std::string_view rest = path;
  for (;;) {
    auto i = rest.find('\\');
    auto part = rest.substr(0, i);
    if (part == "." || part == "..") return false;
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  auto folder = parent_folder(path);
  if (folder.empty()) return false;
  auto name = std::string_view(path).substr(folder.size() + 1);
  if (name.empty() || name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  return normalise_path(folder) == normalise_path(startup);
}

}  // namespace

std::vector<RunValue> parse_run_values(std::string_view listing) {
  std::vector<RunValue> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with("    ")) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::string_view sep = "    REG_EXPAND_SZ    ";
    auto at = line.find(sep);
    if (at == std::string_view::npos) {
      sep = "    REG_SZ    ";
      at = line.find(sep);
    }
    if (at == std::string_view::npos || at == 0) continue;
    out.push_back({std::string(line.substr(0, at)), std::string(line.substr(at + sep.size()))});
  }
  return out;
}

int turn_off_plain_autostarts(std::vector<std::string>& moved) {
  const std::string program = program_path();
  int count = 0;
  auto listing = run_tool("reg", owned_args({"query", kRunKey}));
  if (listing.code == 0) {
    for (auto& v : parse_run_values(listing.text)) {
      if (!same_path(command_program(v.command), program)) continue;
      if (run_tool("reg", owned_args({"delete", kRunKey, "/v", v.name, "/f"})).code != 0) continue;
      moved.push_back(entry("run", v.name, v.command));
      ++count;
    }
  }
  if (platform::ELEVATED) return count;
  auto startup = platform::startup_folder();
  if (!startup) return count;
  for (auto& [link, target] : platform::startup_shortcuts(*startup)) {
    if (!same_path(target, program)) continue;
    std::string off = link + kOffMarker;
    if (!rename(link, off)) continue;
    moved.push_back(entry("lnk", link, off));
    ++count;
  }
  return count;
}

int put_back_plain_autostarts(std::vector<std::string>& moved) {
  const std::string program = program_path();
  const std::string startup = platform::startup_folder().value_or("");
  std::vector<std::string> keep;
  int count = 0;
  for (auto& e : moved) {
    if (platform::ELEVATED && std::string_view(e).starts_with("lnk")) {
      keep.push_back(e);
      continue;
    }
    auto f = fields_of(e);
    if (f.size() != 3 || f[0].size() != 3) continue;
    if (f[0] == "run") {
      if (!run_name_ok(f[1]) || !same_path(command_program(f[2]), program)) continue;
      auto out = run_tool("reg", owned_args({"add", kRunKey, "/v", f[1], "/t", "REG_SZ", "/d", f[2], "/f"}));
      if (out.code == 0)
        ++count;
      else
        keep.push_back(e);
    } else if (f[0] == "lnk") {
      if (!shortcut_entry_ok(f, startup)) continue;
      if (path_exists(f[1]) || !path_exists(f[2]) || rename(f[2], f[1]))
        ++count;
      else
        keep.push_back(e);
    }
  }
  moved = std::move(keep);
  return count;
}

}  // namespace admin_start
