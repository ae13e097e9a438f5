#include <array>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/user_files.hpp"
#include "src/services/viewer/viewer_files.hpp"

namespace files {

namespace uf = platform::user_files;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 32> kAllowed = {
    "txt", "log", "md",  "csv",  "pdf", "rtf",  "png", "jpg", "jpeg", "gif", "bmp",  "webp", "heic", "tif", "tiff", "mp3",
    "wav", "m4a", "flac", "ogg", "mp4", "mkv",  "mov", "avi", "webm", "wmv", "docx", "xlsx", "pptx", "odt", "ods",  "odp"};

std::optional<std::string> extension(std::string_view path) {
  auto cut = path.find_last_of('\\');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string reply(std::uint64_t id, bool ok, bool blocked = false) {
  json j{{"id", id}, {"ok", ok}, {"t", "opened"}};
  if (blocked) j["why"] = "blocked";
  return json_text::compact(j);
}

}  // namespace

std::string open_file(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots) {
  auto canon = resolve_path(requested, roots);
  if (!canon) return reply(id, false);
  auto wide = qm::utf8_to_utf16(*canon);
  auto a = uf::attributes(wide);
  bool folder = a && (a->attributes & uf::kAttrDirectory);
  if (!folder) {
    auto ext = extension(*canon);
    bool allowed = false;
    if (ext && qm::is_valid_utf8(*ext)) {
      std::string lower = qm::ascii_lower(*ext);
      for (auto e : kAllowed) allowed = allowed || lower == e;
    }
    if (!allowed) {
      qm::out_line("Quillmere files: a viewer asked to open a program or script; refused");
      return reply(id, false, true);
    }
  }
  qm::out_line("Quillmere files: a viewer opened a file");
  return reply(id, uf::shell_open(wide) > 32);
}

}  // namespace files
