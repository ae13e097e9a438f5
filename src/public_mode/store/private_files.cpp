#include "src/public_mode/store/private_files.hpp"

#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "base/log.hpp"
#include "platform/acl.hpp"
#include "platform/dpapi.hpp"
#include "platform/system.hpp"
#include "platform/token.hpp"

namespace public_mode {

LockedText SETTINGS_NOTICE;

void set_settings_notice(std::string text) { SETTINGS_NOTICE.set(std::move(text)); }

namespace {
constexpr std::uint8_t kTag[4] = {'Q', 'M', 'D', 'P'};

bool make_dirs(const path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

path carry_over(const FolderEnv& env, const path& p, const path& l) {
  const path p_settings = p / "public.json", l_settings = l / "public.json";
  if (env.elevated) return p_settings;
  if (!env.make_dirs(l)) return p_settings;
  if (!env.copy(p_settings, l_settings)) {
    env.remove(l_settings);
    return p_settings;
  }
  env.restrict(l_settings);
  const path p_id = p / "machine.id", l_id = l / "machine.id";
  if (env.exists(p_id) && env.copy(p_id, l_id)) {
    env.restrict(l_id);
    env.remove(p_id);
  }
  env.set_notice(env.remove(p_settings) ? std::string() : std::string(kOldSettingsNotice));
  return l_settings;
}
}  // namespace

path choose_settings_file(const FolderEnv& env) {
  std::optional<path> l;
  if (env.local_app_data && !env.local_app_data->empty()) l = platform::to_path(*env.local_app_data) / "Quillmere";
  const auto& p = env.program_folder;
  if (!p) return l ? *l / "public.json" : path("public.json");
  if (!l) return *p / "public.json";
  if (env.exists(*l / "public.json")) return *l / "public.json";
  bool old = env.exists(*p / "public.json");
  if (env.elevated || env.is_link(*p)) return old ? carry_over(env, *p, *l) : *l / "public.json";
  path probe = *p / (".quillmere-write-test-" + std::to_string(env.pid));
  bool writable = env.create_new(probe) != platform::CreateNew::failed;
  if (writable) {
    env.remove(probe);
    return *p / "public.json";
  }
  return old ? carry_over(env, *p, *l) : *l / "public.json";
}

FolderEnv real_folder_env() {
  FolderEnv e;
  auto program = admin_start::program_path();
  if (!program.empty()) {
    auto parent = platform::to_path(program).parent_path();
    if (!parent.empty()) e.program_folder = parent;
  }
  e.local_app_data = platform::env_var("LOCALAPPDATA");
  e.elevated = platform::ELEVATED;
  e.pid = platform::process_id();
  e.exists = [](const path& f) {
    std::error_code ec;
    return std::filesystem::exists(f, ec);
  };
  e.is_link = [](const path& f) { return platform::is_reparse_point(f); };
  e.create_new = [](const path& f) { return platform::create_new_file(f, false); };
  e.remove = [](const path& f) { return platform::delete_file(f); };
  e.copy = [](const path& a, const path& b) { return platform::copy_replace(a, b); };
  e.make_dirs = make_dirs;
  e.restrict = restrict_to_user;
  e.set_notice = set_settings_notice;
  return e;
}

const path& find_settings_folder() {
  static const path chosen = choose_settings_file(real_folder_env());
  return chosen;
}

const path& settings_path() { return find_settings_folder(); }

std::optional<qm::Bytes> seal(std::span<const std::uint8_t> plain) {
  auto blob = platform::dpapi_protect(plain, u"Quillmere");
  if (!blob || blob->empty()) return std::nullopt;
  qm::Bytes out(kTag, kTag + 4);
  out.insert(out.end(), blob->begin(), blob->end());
  return out;
}

std::optional<qm::Bytes> unseal(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 4 || !std::equal(kTag, kTag + 4, sealed.begin())) return std::nullopt;
  return platform::dpapi_unprotect(sealed.subspan(4));
}

bool valid_sid_text(std::string_view sid) {
  if (sid.size() < 4 || sid.size() > 199 || !sid.starts_with("S-1-")) return false;
  for (char c : sid)
    if (c != 'S' && c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

std::vector<std::string> restrict_arguments(const path& p, std::string_view sid, bool folder) {
  std::string_view grant = folder ? "(OI)(CI)F" : "F";
  std::string user = "*";
  user.append(sid).append(":").append(grant);
  std::string system = "*S-1-5-18:";
  system.append(grant);
  return {platform::path_text(p), "/inheritance:r", "/grant:r", user, system};
}

void restrict_with(const path& p, const std::optional<path>& tool, const std::optional<std::string>& sid) {
  if (!tool || !sid || !valid_sid_text(*sid)) {
    qm::err_line("Quillmere could not restrict a private file to this Windows account");
    return;
  }
  std::error_code ec;
  platform::run_acl_tool(*tool, restrict_arguments(p, *sid, std::filesystem::is_directory(p, ec)));
}

void restrict_to_user(const path& p) {
  if (platform::ELEVATED) return;
  restrict_with(p, platform::acl_tool(), platform::token_user_sid());
}

bool replace_file(const path& from, const path& to) { return platform::move_replace(from, to); }

}  // namespace public_mode
