#pragma once
// The page's HTML, drawn on the server from a snapshot of the settings.
#include <string>
#include <string_view>
#include <vector>

#include "src/public_mode/page/page.hpp"

namespace public_mode {

// What an elevated copy says about the switches it will not turn on.
extern const std::string_view ELEVATED_NOTE;

struct PageView {
  std::string door_token;
  std::string door_address;
  std::string website_token;
  std::string computer_id;
  std::string page_key;
  std::string reported_name;
  std::string windows_name;
  std::string note;
  std::vector<std::string> account_emails;
  std::string e2e_key_text;
  std::string fingerprint;
  std::string notes;
  std::string replace_warning;
  std::string name_source;
  bool signed_in = false;
  bool updates = false, relay = false, agent = false, website_api = false, software_video = false, ask_view = false,
       sharing = false, upnp = false, allow_plain = false, keep_on_top = false, admin_start = false;
  bool token_not_saved = false;
  bool sharing_unsaved = false;  // off for this run only: the file still says on
  bool show_token = false;
  bool show_door_token = false;
  std::string guest_site;
};

// The snapshot; refreshes the reported name on the way (saving it when it
// changed).
PageView page_view(const PageEnv& env);
std::string render_page(const PageView& v);
std::string render_signin_page(const PageView& v);
// The page for the view's state: signed in or the sign-in page.
std::string render_view(const PageView& v);

std::string mask_plain(std::string_view value);
std::string mask_value(std::string_view kind, std::string_view value);
std::string switch_form(std::string_view action, std::string_view label, bool on, std::string_view key);
std::string video_status(std::string_view problem);

// The website token the page shows for a stored api token and link token.
std::string shown_website_token(std::string_view api_token, std::string_view token, bool token_not_saved);
// The end-to-end key text and its fingerprint; both empty unless the two
// stored keys decode.
std::pair<std::string, std::string> e2e_key_text(std::string_view secret_hex, std::string_view psk_hex);

// The privacy-mode section: the add form and one block per stored code.
std::string privacy_section(std::string_view key, std::string_view guest_site);
// The QR code of a text as a grid of cells; empty above 62 bytes.
std::string qr_grid(std::string_view text);

}  // namespace public_mode
