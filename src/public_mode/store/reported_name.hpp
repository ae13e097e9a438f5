#pragma once
// The name the host reports for this computer, and the website API token.
#include <string>
#include <string_view>
#include <utility>

#include "src/public_mode/store/settings.hpp"

namespace public_mode {

// "DESKTOP-" or "WIN-" followed by upper-case letters and digits, under 16
// bytes in all.
bool is_generated_windows_name(std::string_view name);

struct PickedName {
  std::string name;
  bool locked = false;
  bool operator==(const PickedName&) const = default;
};
PickedName pick_reported_name(std::string_view candidate, bool locked, std::string_view windows_now,
                              std::string_view stored_windows);

// Follows the current Windows computer name; true when name, name_locked or
// windows_name changed (the caller saves then).
bool refresh_reported_name(Saved& s);
bool refresh_reported_name_with(Saved& s, std::string_view windows_now);

struct WebsiteName {
  std::string name;
  std::string windows_name;
  bool name_locked = false;
};
WebsiteName name_from_website(std::string_view stored_windows, std::string_view website_name,
                              std::string_view windows_now);

}  // namespace public_mode
