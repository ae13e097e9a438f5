#include "src/public_mode/page/page_html.hpp"

#include <openssl/crypto.h>

#include "base/text.hpp"
#include "platform/system.hpp"
#include "platform/elevated.hpp"
#include "src/public_mode/admin/admin.hpp"
#include "base/base64.hpp"
#include "src/e2e/calls.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/session/registry.hpp"

namespace public_mode {
namespace {

// Prefixed to the link token before hashing, when the website gave no API
// token of its own; the website derives the same value.
constexpr std::string_view TOKEN_LABEL = "quillmere-api\n";
static_assert(TOKEN_LABEL.size() == 14);

}  // namespace

const std::string_view ELEVATED_NOTE =
    "Allow programs on this computer, Let bots control this computer through the website and the older scripts "
    "without end-to-end encryption cannot be switched on from this page while Quillmere runs as administrator, and "
    "Ask before a viewer connects cannot be switched off. Another program on this computer could otherwise use this "
    "page to drive administrator windows. To change them, quit Quillmere from the tray, start it again from its file "
    "without administrator rights, change the setting and Save. This copy does not write settings, so Save keeps "
    "nothing.";

namespace {

constexpr std::string_view STYLE =
    "body{margin:0;min-height:100vh;display:grid;justify-items:center;align-content:start;padding:24px 16px;"
    "background:#12110f;color:#f4f1ea;font:16px/1.45 \"Segoe UI\",sans-serif}"
    "main,form{width:min(440px,100%)}main{display:flex;flex-direction:column;gap:12px}"
    "form{display:flex;flex-direction:column;gap:10px}"
    "input,textarea,button{font:inherit;padding:12px;border-radius:12px;border:1px solid rgba(255,255,255,.1);"
    "background:#1b1a17;color:#f4f1ea}"
    "input[readonly],textarea{font:13px/1.4 Consolas,monospace}"
    "button{background:#c4894a;color:#1a120c;border-color:transparent;cursor:pointer;font-weight:650;"
    "min-height:44px}"
    "label{color:#b7b1a8;font-size:14px;display:flex;flex-direction:column;gap:6px}"
    "label.check{flex-direction:row;align-items:center;min-height:44px}"
    "label.check input{width:20px;height:20px}"
    "p{color:#b7b1a8}a{color:#f0d7b0}"
    "details.more{margin-top:22px;border-top:1px solid rgba(255,255,255,.1);padding-top:14px}"
    "details.more summary{cursor:pointer;color:#f0d7b0;font-weight:650;min-height:44px;display:list-item}"
    "details.more[open] summary{margin-bottom:12px}"
    "pre{white-space:pre-wrap;font:12px/1.4 Consolas,monospace;color:#d9d3c8}";

constexpr std::string_view OPENH264_LINE = "OpenH264 Video Codec provided by Cisco Systems, Inc.";
constexpr std::string_view OPENH264_LICENCE =
    "Copyright (c) 2013, Cisco Systems\n"
    "All rights reserved.\n"
    "\n"
    "Redistribution and use in source and binary forms, with or without modification,\n"
    "are permitted provided that the following conditions are met:\n"
    "\n"
    "* Redistributions of source code must retain the above copyright notice, this\n"
    "  list of conditions and the following disclaimer.\n"
    "\n"
    "* Redistributions in binary form must reproduce the above copyright notice, this\n"
    "  list of conditions and the following disclaimer in the documentation and/or\n"
    "  other materials provided with the distribution.\n"
    "\n"
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\" AND\n"
    "ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED\n"
    "WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE\n"
    "DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE FOR\n"
    "ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES\n"
    "(INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES;\n"
    "LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON\n"
    "ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT\n"
    "(INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS\n"
    "SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.";

std::string key_field(std::string_view key) {
  return "<input type=\"hidden\" name=\"k\" value=\"" + html_escape(key) + "\">";
}

std::string post_form(std::string_view action, std::string_view key, std::string_view inner) {
  return "<form method=\"post\" action=\"" + std::string(action) + "\">" + key_field(key) + std::string(inner) +
         "</form>";
}

std::string button(std::string_view text) { return "<button type=\"submit\">" + std::string(text) + "</button>"; }
std::string para(std::string_view text) { return "<p>" + std::string(text) + "</p>"; }
std::string on_off(bool b) { return b ? "on" : "off"; }

std::string readonly_input(std::string_view label, std::string_view value) {
  return "<label>" + std::string(label) + "<input readonly value=\"" + html_escape(value) +
         "\" onclick=\"this.select()\"></label>";
}
std::string readonly_area(std::string_view label, std::string_view value, int rows) {
  std::string area = "<textarea readonly rows=\"" + std::to_string(rows) + "\" onclick=\"this.select()\">" +
                     html_escape(value) + "</textarea>";
  if (label.empty()) return area;
  return "<label>" + std::string(label) + area + "</label>";
}

std::string checkbox(std::string_view name, std::string_view label, bool on) {
  return "<label class=\"check\"><input type=\"checkbox\" name=\"" + std::string(name) + "\" value=\"on\"" +
         (on ? " checked" : "") + "> " + std::string(label) + "</label>";
}

std::string signin_file_notice(std::string_view key) {
  if (PLAIN_SETTINGS_LEFT.load())
    return para("The sign-in file is still plain text because it could not be sealed. It stays readable on this PC.") +
           "\n" + post_form("/forget-plain", key, button("Sign out and remove the plain file"));
  if (SEAL_FAILED.load())
    return para(
        "This computer is signed in for this run. The sign-in file could not be saved. Leave this window open. After "
        "it closes, sign in again.");
  return {};
}

std::string status_section(const PageView& v) {
  std::string accounts;
  for (const auto& e : v.account_emails) {
    if (!accounts.empty()) accounts += ", ";
    accounts += mask_value("email", e);
  }
  if (accounts.empty()) accounts = "None";
  return "<h2>Status</h2><ul><li>Sharing: " + on_off(v.sharing) + "</li><li>Ask before a viewer connects: " +
         on_off(v.ask_view) + "</li><li>Allow programs: " + on_off(v.agent) + "</li><li>Linked accounts: " + accounts +
         "</li></ul>";
}

std::string sharing_section(const PageView& v) {
  return post_form("/sharing", v.page_key, button(v.sharing ? "Sharing is on" : "Sharing is off")) +
         para(v.sharing ? "People you allow can view this computer. Turn sharing off to stop viewers and website "
                          "control. New installs ask before a viewer connects; you can turn it off."
                        : "Nothing from the website can view or control this computer. Turn sharing on when you want "
                          "it reachable. Website control also needs its own switch.") +
         (v.sharing_unsaved ? para("Sharing is off, but the change could not be saved on this computer. It lasts only "
                                   "until Quillmere starts again; then sharing is on again.")
                            : std::string());
}

std::string switch_pair(const PageView& v) {
  return switch_form("/ask", "Ask before a viewer connects", v.ask_view, v.page_key) +
         switch_form("/upnp", "Open a router port (UPnP)", v.upnp, v.page_key);
}

std::string door_section(const PageView& v) {
  if (!v.agent || v.door_token.empty()) return {};
  std::string token = v.show_door_token ? readonly_area("", v.door_token, 2)
                                        : post_form("/show-agent", v.page_key, button("Show"));
  if (v.door_address.empty()) return para("Programs are allowed, but the local address is not open.") + token;
  return para("Programs on this computer can use this address. It stays on this PC.") + "\n" +
         readonly_input("Address", v.door_address) + "\n" + token + "\n" +
         para("This token was created when you turned programs on. It stays hidden until Show. It stays here until "
              "you turn programs off.");
}

std::string more_settings(std::string_view content) {
  return "<details class=\"more\"><summary>More settings</summary>" + std::string(content) + "</details>";
}

std::string account_inputs() {
  return "<input name=\"email\" type=\"email\" autocomplete=\"username\" required placeholder=\"Email\">"
         "<input name=\"password\" type=\"password\" autocomplete=\"current-password\" required "
         "placeholder=\"Password\" minlength=\"12\">";
}

std::string admin_text(const PageView& v) {
  std::string s = para(
      "Start as administrator lets Quillmere use windows that run as administrator. Keep Quillmere in a folder only "
      "administrators can change, such as C:\\Program Files\\Quillmere, because anything that can replace the file "
      "could then start as administrator at your next sign-in without a prompt. Turn this off before you move, rename "
      "or delete Quillmere, so no task is left pointing at the old place.");
  s += para(
      "Allow programs on this computer, bot control through the website and older plain scripts are approved for "
      "administrator starts as they are when you turn this on. The Windows prompt's details show those four settings. "
      "A later change to them needs one more Windows prompt (at Save); until then an administrator start leaves the "
      "change off. It narrows them in memory only, so the settings file keeps what you saved. This copy does not "
      "write settings while it runs as administrator.");
  std::string path = platform::program_file();
  if (!path.empty()) s += para("Quillmere is running from " + html_escape(path) + ".");
  if (!v.replace_warning.empty()) {
    s += para("<strong>Warning.</strong> " + html_escape(v.replace_warning));
    s += para(
        "To start as administrator, Quillmere must be in a folder only administrators can change. Move it to "
        "C:\\Program Files\\Quillmere and start it from there.");
  }
  if (!v.notes.empty()) s += para(html_escape(v.notes));
  return s;
}

std::string settings_form(const PageView& v) {
  std::string inner;
  inner += checkbox("updates", "Check for updates", v.updates);
  inner += "<input type=\"hidden\" name=\"relayform\" value=\"2\">";
  inner += checkbox("direct", "Direct only: never use the relay. Some networks then cannot connect", !v.relay);
  inner += checkbox("agent", "Allow programs on this computer", v.agent);
  inner += checkbox("api", "Let bots control this computer through the website", v.website_api);
  inner += "<input type=\"hidden\" name=\"plainform\" value=\"1\">";
  inner += checkbox("plain",
                    "Also accept older scripts without end-to-end encryption. The website can read their pictures and "
                    "commands",
                    v.allow_plain);
  inner += checkbox("top", "Keep on top: the notice shown while this computer is controlled stays above other windows",
                    v.keep_on_top);
  inner += checkbox("soft",
                    "Use software video. Turning this on downloads OpenH264 from Cisco. It avoids a frozen or green "
                    "picture on some graphics chips",
                    v.software_video);
  inner += "<input type=\"hidden\" name=\"adminform\" value=\"1\">";
  inner += checkbox("adminstart",
                    "Start with Windows as administrator. Windows asks once to allow it, and once more to turn it off; "
                    "later sign-ins start Quillmere with administrator rights and no prompt. Any program running as "
                    "you could gain administrator rights at sign-in if it can change this file or its folder, so this "
                    "turns on only from a folder only administrators can change, such as C:\\Program Files\\Quillmere",
                    v.admin_start);
  inner += admin_text(v);
  inner += button("Save");
  return post_form("/local", v.page_key, inner);
}

std::string api_block(const PageView& v) {
  if (v.computer_id.empty()) return {};
  std::string s = para("Website API for this computer. Copy the token here. It is not written into the download.") +
                  "\n" + readonly_input("Computer", v.computer_id) + "\n";
  if (v.show_token && !v.website_token.empty()) {
    s += readonly_area("Website token", v.website_token, 2);
    if (!v.e2e_key_text.empty()) {
      s += readonly_area("End-to-end key", v.e2e_key_text, 3);
      s += para("Key fingerprint " + html_escape(v.fingerprint) +
                ". A script keeps this key next to the token and seals each call with it, so the website passes the "
                "call and the answer on without being able to read them. The key never goes to the website.");
    }
  } else if (v.show_token) {
    s += para("No website token is saved on this computer yet.");
  } else {
    s += post_form("/show", v.page_key, button("Show"));
  }
  s += "\n";
  if (v.website_api && v.allow_plain)
    s += para(
        "Website control is on. A program can use this token. Older scripts without the end-to-end key are also "
        "accepted, and the website can read their pictures and commands.");
  else if (v.website_api)
    s += para("Website control is on, end-to-end encrypted only. A program needs this token and the end-to-end key.");
  else
    s += para(
        "Website control is off. Bots cannot use this token until you turn it on. New website token still replaces "
        "it.");
  s += "\n" + post_form("/rotate", v.page_key, button("New website token"));
  s += "\n" + post_form("/rekey", v.page_key, button("New end-to-end key"));
  s += "\n" + post_form("/kick", v.page_key, button("End all sessions"));
  return s;
}

std::string openh264_notice() {
  std::string text = std::string(OPENH264_LINE) + "\n\nOpenH264 is used for software video. It is covered by this notice:\n\n" +
                     std::string(OPENH264_LICENCE);
  return para(OPENH264_LINE) + "<details class=\"more\"><summary>OpenH264 notice</summary><pre>" + html_escape(text) +
         "</pre></details>";
}

std::string frame(const std::vector<std::string>& sections) {
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                  "content=\"width=device-width, initial-scale=1\"><title>Quillmere</title><style>";
  s += STYLE;
  s += "</style></head><body><main>\n";
  for (const auto& sec : sections) s += sec + "\n";
  s += "</main></body></html>";
  return s;
}

void append_note(std::string& notes, const std::string& more) {
  if (more.empty()) return;
  if (!notes.empty()) notes += " ";
  notes += more;
}

}  // namespace

std::string mask_plain(std::string_view value) {
  std::string_view t = qm::trim(value);
  if (t.empty()) return "\xE2\x80\x94";
  std::size_t n = 1;
  unsigned char c = static_cast<unsigned char>(t[0]);
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return std::string(t.substr(0, std::min(n, t.size()))) + "***";
}

std::string mask_value(std::string_view kind, std::string_view value) {
  std::string masked;
  std::size_t at = value.find('@');
  if (kind == "email" && at != std::string_view::npos && at != 0 && at + 1 != value.size()) {
    std::string first = mask_plain(value.substr(0, at));
    first.resize(first.size() - 3);
    masked = first + "***@" + std::string(value.substr(at + 1));
  } else {
    masked = mask_plain(value);
  }
  return "<span class=\"mask\" data-full=\"" + html_escape(value) +
         "\" onclick=\"this.textContent=this.dataset.full\">" + html_escape(masked) + "</span>";
}

std::string switch_form(std::string_view action, std::string_view label, bool on, std::string_view key) {
  return post_form(action, key, button(std::string(label) + ": " + (on ? "On" : "Off")));
}

std::string video_status(std::string_view problem) {
  if (problem.empty()) return {};
  for (std::string_view p : {"OpenH264 could not be downloaded", "OpenH264 is not downloaded", "Software video is unavailable"})
    if (problem.substr(0, p.size()) == p) return para(html_escape(problem));
  return para("Video is using OpenH264. " + html_escape(problem));
}

std::string shown_website_token(std::string_view api_token, std::string_view token, bool token_not_saved) {
  if (api_token.size() == 64 && qm::is_hex(api_token)) return std::string(api_token);
  if (token_not_saved || token.empty()) return {};
  return sha256_hex(std::string(TOKEN_LABEL) + std::string(token));
}

std::pair<std::string, std::string> e2e_key_text(std::string_view secret_hex, std::string_view psk_hex) {
  auto secret = parse_hex_key(secret_hex);
  auto psk = parse_hex_key(psk_hex);
  if (!secret || !psk) {
    if (secret) OPENSSL_cleanse(secret->data(), secret->size());
    return {};
  }
  e2e::Key32 s = *secret;
  auto pub = e2e::x25519_public(s);
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!pub) return {};
  qm::Bytes both(pub->begin(), pub->end());
  both.insert(both.end(), psk->begin(), psk->end());
  std::string text = "qme2e1-" + qm::base64url(both);
  OPENSSL_cleanse(both.data(), both.size());
  std::string digest = sha256_hex(std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size()));
  std::string fp;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) fp += ' ';
    fp += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
  }
  return {text, fp};
}

PageView page_view(const PageEnv& env) {
  PageView v;
  AppState& app = *env.state;
  auto g = lock_saved(app);
  if (refresh_reported_name(*g)) (void)save_settings(*g);
  if (env.door_port)
    if (auto port = env.door_port()) v.door_address = "http://127.0.0.1:" + std::to_string(*port);
  const Saved& s = *g;
  v.door_token = s.agent_token;
  v.computer_id = s.computer_id;
  v.page_key = app.page_key;
  v.reported_name = s.name;
  v.windows_name = s.windows_name;
  if (!s.linked_emails.empty())
    v.account_emails = s.linked_emails;
  else
    for (const auto& a : s.accounts)
      if (!a.email.empty()) v.account_emails.push_back(a.email);
  v.token_not_saved = app.api_token_unsaved.load();
  v.website_token = shown_website_token(s.api_token, s.token, v.token_not_saved);
  std::tie(v.e2e_key_text, v.fingerprint) = e2e_key_text(s.e2e_secret, s.e2e_psk);
  v.notes = ADMIN_NOTE.get();
  append_note(v.notes, ADMIN_NOTICE.get());
  append_note(v.notes, SETTINGS_NOTICE.get());
  // Only until a later save of the record (any change, sharing off in it)
  // has gone through: the file then says off as well.
  v.sharing_unsaved = app.sharing_unsaved.load() && !s.sharing && sharing_saved().value_or(true);
  if (platform::ELEVATED) append_note(v.notes, std::string(ELEVATED_NOTE));
  v.replace_warning = REPLACE_WARNING.get();
  v.name_source = s.name_locked ? "a rename" : "Windows";
  v.signed_in = !s.token.empty();
  v.updates = s.updates;
  v.relay = s.relay;
  v.agent = s.agent;
  v.website_api = s.website_api;
  v.software_video = s.software_video;
  v.ask_view = s.ask_view;
  v.sharing = s.sharing;
  v.upnp = s.upnp;
  v.allow_plain = s.allow_plain;
  v.keep_on_top = s.keep_on_top;
  v.admin_start = s.admin_start;
  v.guest_site = env.guest_site;
  return v;
}

std::string render_page(const PageView& v) {
  std::vector<std::string> s;
  s.push_back(signin_file_notice(v.page_key));
  s.push_back(v.note.empty() ? std::string() : para(html_escape(v.note)));
  s.push_back(para("This computer is signed in. Quillmere keeps running in the system tray."));
  std::string name = "Reported name: " + mask_value("name", v.reported_name) + ". Source: " + v.name_source;
  if (v.name_source != "Windows" && !v.windows_name.empty() && v.windows_name != v.reported_name)
    name += ". Windows name: " + mask_value("name", v.windows_name);
  s.push_back(para(name + "."));
  s.push_back(video_status(peer::last_problem_text()));
  s.push_back(status_section(v) + sharing_section(v) + privacy_section(v.page_key, v.guest_site));
  if (!v.account_emails.empty()) {
    std::string list = "<h2>Accounts</h2><ul>";
    for (const auto& e : v.account_emails)
      list += "<li>" + mask_value("email", e) + " <form method=\"post\" action=\"/unlink\" style=\"display:inline\">" +
              key_field(v.page_key) + "<input type=\"hidden\" name=\"email\" value=\"" + html_escape(e) + "\">" +
              button("Remove") + "</form></li>";
    s.push_back(list + "</ul>");
  } else {
    s.push_back({});
  }
  std::string more = para(std::string(v.updates ? "Update checks are on." : "Update checks are off.") + " " +
                          (v.relay ? "A relay is allowed when a direct connection fails."
                                   : "Direct only is on: the relay is never used, and only a direct connection will "
                                     "be tried."));
  more += switch_pair(v);
  more += "<h2>Sign in another account</h2>" + post_form("/enroll", v.page_key, account_inputs() + button("Sign in another account"));
  more += settings_form(v);
  if (v.token_not_saved)
    more += para(
        "The website token could not be saved on this computer. It was not replaced, and this program will not ask "
        "for a new one.");
  more += api_block(v);
  more += door_section(v);
  s.push_back(more_settings(more));
  s.push_back(openh264_notice());
  return frame(s);
}

std::string render_signin_page(const PageView& v) {
  std::vector<std::string> s;
  s.push_back(signin_file_notice(v.page_key));
  s.push_back(status_section(v) + sharing_section(v) + privacy_section(v.page_key, v.guest_site));
  std::string inner = v.note.empty() ? std::string() : para(html_escape(v.note));
  inner += para("Sign this computer into your account. This page is on this PC only.");
  inner += account_inputs() + button("Sign in");
  s.push_back(post_form("/enroll", v.page_key, inner));
  s.push_back(door_section(v));
  s.push_back(more_settings(switch_pair(v)));
  s.push_back(video_status(peer::last_problem_text()));
  s.push_back(openh264_notice());
  return frame(s);
}

std::string render_view(const PageView& v) { return v.signed_in ? render_page(v) : render_signin_page(v); }

}  // namespace public_mode
