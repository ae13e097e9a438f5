#include "src/elevation/admin_start/audit.hpp"

#include <algorithm>

#include "src/elevation/admin_start/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/writers.hpp"

namespace admin_start {
namespace {

void add_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

struct Target {
  std::string label, path;
  std::uint32_t mask;
};

}  // namespace

AuditResult audit_program(std::string_view program, const SddlReader& read) {
  std::vector<Target> targets;
  std::string folder = parent_folder(program);
  targets.push_back({"the program file", std::string(program), platform::kFileMask});
  targets.push_back({"its folder", folder, platform::kFileMask});
  for (std::string up = parent_folder(folder); !up.empty(); up = parent_folder(up)) {
    std::string shown = up.ends_with(':') ? up + "\\" : up;
    targets.push_back({"a folder above it (" + shown + ")", shown, platform::kAboveMask});
  }

  bool unsure = false;
  std::vector<std::string> labels, writers;
  for (auto& t : targets) {
    if (t.path.empty()) {
      unsure = true;
      continue;
    }
    auto sddl = read(t.path);
    std::string_view text = sddl ? qm::trim(*sddl) : std::string_view();
    if (!sddl || text.size() < 2 || !text.starts_with("O:")) {
      unsure = true;
      continue;
    }
    auto found = platform::risky_writers(text, t.mask);
    if (found.empty()) continue;
    labels.push_back(t.label);
    for (auto& w : found) add_unique(writers, w);
  }
  if (writers.empty()) return {unsure ? AuditResult::cannot_tell : AuditResult::clean, {}};

  std::vector<std::string> parts;
  bool file = std::find(labels.begin(), labels.end(), "the program file") != labels.end();
  bool dir = std::find(labels.begin(), labels.end(), "its folder") != labels.end();
  if (file && dir) {
    parts.push_back("Quillmere's file and folder (" + folder + ")");
    for (auto& l : labels)
      if (l != "the program file" && l != "its folder") parts.push_back(l);
  } else {
    for (auto& l : labels) parts.push_back(l == "its folder" ? "its folder (" + folder + ")" : l);
  }
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : std::string()) + v[i];
    return s;
  };
  return {AuditResult::warning, join(parts, ", and ") + " can be changed by " + join(writers, ", ") +
                                    ". Any program running as you could replace it and gain administrator rights "
                                    "at your next sign-in, without a prompt."};
}

AuditResult program_write_warning(std::string_view program) {
  return audit_program(program, [](const std::string& p) { return platform::sddl_of(platform::to_path(p)); });
}

}  // namespace admin_start
