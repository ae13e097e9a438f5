#include "src/public_mode/store/reported_name.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/public_mode/store/identity.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {

bool is_generated_windows_name(std::string_view name) {
  if (name.size() >= 16) return false;
  std::string_view rest;
  if (name.size() >= 8 && name.starts_with("DESKTOP-"))
    rest = name.substr(8);
  else if (name.starts_with("WIN-"))
    rest = name.substr(4);
  else
    return false;
  if (rest.empty()) return false;
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

PickedName pick_reported_name(std::string_view candidate, bool locked, std::string_view windows_now,
                              std::string_view stored_windows) {
  bool windows_like =
      is_generated_windows_name(candidate) || (!stored_windows.empty() && candidate == stored_windows);
  if (candidate.empty() || !locked) return {std::string(windows_now), false};
  if (candidate == windows_now || windows_like) return {std::string(windows_now), false};
  return {std::string(candidate), true};
}

bool refresh_reported_name_with(Saved& s, std::string_view windows_now) {
  if (windows_now.empty()) return false;
  PickedName p = pick_reported_name(s.name, s.name_locked, windows_now, s.windows_name);
  bool changed = !(s.windows_name == windows_now && p.name == s.name && p.locked == s.name_locked);
  s.windows_name = std::string(windows_now);
  s.name = std::move(p.name);
  s.name_locked = p.locked;
  return changed;
}

bool refresh_reported_name(Saved& s) { return refresh_reported_name_with(s, computer_name()); }

WebsiteName name_from_website(std::string_view stored_windows, std::string_view website_name,
                              std::string_view windows_now) {
  WebsiteName out;
  if (!windows_now.empty()) {
    PickedName p = pick_reported_name(website_name, true, windows_now, stored_windows);
    out.name = std::move(p.name);
    out.name_locked = p.locked;
    out.windows_name = std::string(windows_now);
  } else {
    PickedName p = pick_reported_name(website_name, true, website_name, stored_windows);
    out.name = std::move(p.name);
    out.name_locked = p.locked;
    out.windows_name = std::string(stored_windows);
  }
  return out;
}

}  // namespace public_mode
