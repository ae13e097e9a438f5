// Stand-in: a ".lnk" file holds its target path as text.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/text.hpp"
#include "platform/shortcuts.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::optional<std::string> g_folder;
}  // namespace

std::optional<std::string> startup_folder() {
  std::lock_guard lk(g_mu);
  return g_folder;
}

std::vector<std::pair<std::string, std::string>> startup_shortcuts(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || qm::ascii_lower(name.substr(name.size() - 4)) != ".lnk") continue;
    std::ifstream f(it->path());
    std::string target;
    std::getline(f, target);
    if (target.empty()) continue;
    out.emplace_back(it->path().string(), target);
  }
  return out;
}

#ifdef QM_TEST_HOOKS
void steer_startup_folder(std::optional<std::string> folder) {
  std::lock_guard lk(g_mu);
  g_folder = std::move(folder);
}
#endif

}  // namespace platform
