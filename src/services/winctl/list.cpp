#include <algorithm>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "platform/windows.hpp"
#include "platform/elevated.hpp"
#include "src/capture/screens.hpp"
#include "src/services/winctl/text.hpp"
#include "src/services/winctl/winctl.hpp"

namespace winctl {

namespace pc = platform::capture;
namespace pw = platform::windows;

namespace {
constexpr std::uint64_t kAppWindow = 0x40000, kToolWindow = 0x80, kNoActivate = 0x08000000;
}  // namespace

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

void append_json_string(std::string& out, std::string_view s) {
  if (!qm::is_valid_utf8(s)) {
    out += "\"\"";
    return;
  }
  json_text::append_quoted(out, s);
}

// The tests every listed window passes, except the size; the title trimmed
// and cut to 80 characters, or none.
std::optional<std::string> qualifying_title(const pc::WindowFacts& f) {
  if (!f.visible || f.shell) return std::nullopt;
  bool app = (f.ex_style & kAppWindow) != 0;
  if (!app && (f.has_owner || (f.ex_style & (kToolWindow | kNoActivate)) != 0)) return std::nullopt;
  if (f.cloaked.value_or(false)) return std::nullopt;
  if (!f.rect) return std::nullopt;
  if (f.title.empty()) return std::nullopt;
  std::string title(qm::trim(qm::utf16_to_utf8(std::u16string_view(f.title).substr(0, 80))));
  if (title.empty()) return std::nullopt;
  if (f.pid == pc::own_pid()) return std::nullopt;
  return first_chars(title, 80);
}

bool collect_window(WindowId w, std::vector<ProgramWindow>& list) {
  if (list.size() >= 40) return false;
  auto f = pc::window_facts(w);
  auto title = qualifying_title(f);
  if (!title) return true;
  if (f.rect->right - f.rect->left <= 15 || f.rect->bottom - f.rect->top <= 15) return true;
  ProgramWindow p;
  p.title = std::move(*title);
  p.window = w;
  p.x = f.rect->left, p.y = f.rect->top, p.width = f.rect->right - f.rect->left, p.height = f.rect->bottom - f.rect->top;
  p.pid = f.pid;
  p.minimized = f.minimized;
  list.push_back(std::move(p));
  return true;
}

std::vector<ProgramWindow> list_windows() {
  std::vector<ProgramWindow> list;
  for (auto w : pc::top_level_windows())
    if (!collect_window(w, list)) break;
  return list;
}

bool is_listed_window(WindowId w) {
  if (w == 0) return false;
  auto list = list_windows();
  bool listed = std::any_of(list.begin(), list.end(), [&](const ProgramWindow& p) { return p.window == w; });
  return listed && pc::window_exists(w);
}

Origin screen_origin() {
  auto s = screens::list();
  if (s.empty()) return {};
  return Origin{s.front().x, s.front().y};
}

std::string program_name(std::uint32_t pid) {
  if (pid == 0) return {};
  auto image = pw::process_image(pid);
  if (!image) return {};
  std::string path = qm::utf16_to_utf8(*image);
  auto cut = path.find_last_of("\\/");
  if (cut != std::string::npos) path = path.substr(cut + 1);
  return first_chars(path, 48);
}

bool needs_admin(WindowId w) {
  if (w == 0 || platform::ELEVATED) return false;
  auto o = pw::owner(w);
  if (o.process == 0) return false;
  auto e = pw::process_elevation(o.process);
  if (!e) return false;
  return *e == 0 || *e == 2;
}

std::string wins_message() {
  auto list = list_windows();
  WindowId front = pc::foreground_window();
  Origin o = screen_origin();
  std::string out = R"({"t":"wins","items":[)";
  bool first = true;
  for (const auto& p : list) {
    if (!first) out += ',';
    first = false;
    out += R"({"id":)" + std::to_string(static_cast<std::int64_t>(p.window)) + R"(,"title":)";
    append_json_string(out, p.title);
    out += R"(,"p":)";
    append_json_string(out, program_name(p.pid));
    out += R"(,"m":)";
    out += p.minimized ? '1' : '0';
    out += R"(,"f":)";
    out += p.window == front ? '1' : '0';
    out += R"(,"a":)";
    out += needs_admin(p.window) ? '1' : '0';
    out += R"(,"r":[)" + std::to_string(static_cast<std::int64_t>(p.x) - o.x) + "," +
           std::to_string(static_cast<std::int64_t>(p.y) - o.y) + "," + std::to_string(p.width) + "," +
           std::to_string(p.height) + "]}";
  }
  out += "]}";
  return out;
}

}  // namespace winctl
