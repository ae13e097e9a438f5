#pragma once
// The private files' folder, sealing, restriction to the account and one-step
// replacement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace public_mode {

using std::filesystem::path;

// The settings file ("public.json"); its folder also holds "machine.id" and
// "guest.json". Chosen on the first call and fixed for the process.
const path& settings_path();
// The one-time choice behind settings_path (a process-wide once-cell).
const path& find_settings_folder();

// "QMDP" followed by the account-bound blob; none when sealing failed or gave
// an empty blob.
std::optional<qm::Bytes> seal(std::span<const std::uint8_t> plain);
// none for input shorter than 4 bytes, another tag, or a blob that does not open.
std::optional<qm::Bytes> unseal(std::span<const std::uint8_t> sealed);

// Limits a private file or folder to this account and the system account.
// An elevated copy restricts nothing.
void restrict_to_user(const path& p);
// The restriction itself, for a known tool and SID (none when missing).
void restrict_with(const path& p, const std::optional<path>& tool, const std::optional<std::string>& sid);
bool valid_sid_text(std::string_view sid);
std::vector<std::string> restrict_arguments(const path& p, std::string_view sid, bool folder);

// Moves `from` over `to` in one step; true when it worked.
bool replace_file(const path& from, const path& to);

// The local page's notice about an older settings file left in the program
// folder.
class LockedText {
 public:
  void set(std::string t) {
    std::lock_guard lk(mu_);
    text_ = std::move(t);
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};
extern LockedText SETTINGS_NOTICE;
void set_settings_notice(std::string text);

inline constexpr std::string_view kOldSettingsNotice =
    "An older settings file is still in the program folder and could not be removed. Quillmere uses the copy in "
    "your own folder. The older file can still hold a sign-in.";

// What the folder choice looks at and does; real_folder_env() is the
// process's own, tests replace parts of it.
struct FolderEnv {
  std::optional<path> program_folder;       // P
  std::optional<std::string> local_app_data;  // the variable's value
  bool elevated = false;
  unsigned long pid = 0;
  std::function<bool(const path&)> exists;
  std::function<bool(const path&)> is_link;
  std::function<platform::CreateNew(const path&)> create_new;
  std::function<bool(const path&)> remove;
  std::function<bool(const path&, const path&)> copy;
  std::function<bool(const path&)> make_dirs;
  std::function<void(const path&)> restrict;
  std::function<void(std::string)> set_notice;
};
FolderEnv real_folder_env();
path choose_settings_file(const FolderEnv& env);

}  // namespace public_mode
