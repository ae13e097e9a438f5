// The account and settings forms.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/site/https.hpp"
#include "src/site/site.hpp"
#include "src/public_mode/store/identity.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "platform/elevated.hpp"
#include "src/public_mode/admin/admin.hpp"
#include "src/auth/new_token.hpp"
#include "src/ui/banner/banner.hpp"
#include "src/encode/encode.hpp"
#include "src/public_mode/page/page_forms.hpp"
#include "src/public_mode/page/page_html.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// The longest a page request waits for the website, all steps together.
constexpr auto WEBSITE_LIMIT = std::chrono::seconds(30);

struct WebReply {
  std::uint16_t status = 0;
  std::string body;
};

std::string lossy(const qm::Bytes& b) {
  std::string raw(b.begin(), b.end());
  if (qm::is_valid_utf8(raw)) return raw;
  return qm::utf16_to_utf8(qm::utf8_to_utf16(raw));
}

std::optional<json> parse_object(const std::string& text) {
  json v = json_text::parse_outside(text);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string text_of(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool has_text(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string();
}

bool same_email(std::string_view a, std::string_view b) { return a.size() == b.size() && qm::ascii_lower(a) == qm::ascii_lower(b); }

std::string stored_email(std::string_view typed) { return qm::unicode_lower(qm::trim(typed)); }

// Ends every viewer session, as signing out or "End all sessions" does.
void end_every_session(const PageEnv& env) {
  if (env.nb && env.nb->prompt) env.nb->prompt->clear_recent_allowances();
  if (env.nb && env.nb->banner) lower_live_sessions(*env.state, end_all_sessions(*env.nb->banner));
  env.state->link_reset.raise();
}

PageResponse message(std::string_view text, std::string_view words) { return html_reply(message_page(text, words)); }

}  // namespace

qm::Task<qm::Result<std::pair<std::uint16_t, std::string>>> website_post(std::string site, std::string path,
                                                                        std::string body) {
  auto addr = normalise_site(site);
  if (!addr) co_return std::unexpected(addr.error());
  // Passwords and sign-in tokens never travel in clear text, except to a
  // website on this computer (a test website).
  bool loopback = addr->host == "127.0.0.1" || addr->host == "localhost" || addr->host == "[::1]";
  if (!addr->tls && !loopback) co_return qm::fail("the website address does not use https");
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + addr->host_header +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  SiteLimits limits;
  limits.total = WEBSITE_LIMIT;
  limits.idle = std::min<std::chrono::steady_clock::duration>(limits.idle, WEBSITE_LIMIT);
  auto raw = co_await site_request(site, std::move(req), 1048576, limits);
  if (!raw) co_return std::unexpected(raw.error());
  auto reply = read_http_response(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::pair<std::uint16_t, std::string>{reply->status, lossy(reply->body)};
}

void remember_account(Saved& s, std::string_view typed, const std::string& new_token, const std::string& new_api,
                      bool joined) {
  const std::string email = stored_email(typed);
  auto update = [&](LinkedAccount& a) {
    a.token = new_token;
    if (!new_api.empty()) a.api_token = new_api;
  };
  auto by_email = [&]() -> LinkedAccount* {
    for (auto& a : s.accounts)
      if (!a.email.empty() && same_email(a.email, email)) return &a;
    return nullptr;
  };
  if (!joined) {
    if (auto* a = by_email()) return update(*a);
    for (auto& a : s.accounts)
      if (a.email.empty() && a.token == s.token) {
        a.email = email;
        return update(a);
      }
  }
  if (auto* a = by_email()) return update(*a);
  s.accounts.push_back({email, new_token, new_api});
}

qm::Task<PageResponse> page_enroll(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  const std::string email = form_field(body, "email"), password = form_field(body, "password");
  if (email.empty() || password.empty()) {
    if (!lock_saved(*env.state)->token.empty()) co_return redirect_home();
    co_return html_reply(render_signin_page(page_view(env)));
  }
  std::string site, name, token, public_key;
  bool first = false;
  {
    auto g = lock_saved(*env.state);
    if (refresh_reported_name(*g)) (void)save_settings(*g);
    site = g->site;
    name = g->name;
    token = g->token;
    public_key = g->public_key;
    first = g->token.empty() && g->accounts.empty();
  }
  json req = json::object();
  req["build"] = 93;
  req["email"] = email;
  if (!token.empty()) req["linkToken"] = token;
  req["name"] = name;
  req["password"] = password;
  req["publicKey"] = public_key;
  req["windows"] = computer_name();
  std::string text = req.dump(-1, ' ', false, json::error_handler_t::replace);
  req.clear();
  auto r = co_await website_post(site, "/api/agent/enroll", std::move(text));
  if (!r) co_return message("The website did not answer.", "Try again");
  if (r->first == 401) co_return message("That email or password did not match.", "Try again");
  if (r->first == 403) co_return message("Confirm that email on the Quillmere website first, then come back.", "Try again");
  if (r->first == 409)
    co_return message("This computer already has 20 accounts. Remove one before adding another.", "Back");
  if (r->first != 200) co_return message("The website did not answer.", "Try again");
  auto v = parse_object(r->second);
  if (!v || !has_text(*v, "token") || !has_text(*v, "computerId")) co_return message("The website did not answer.", "Try again");
  bool saved_ok = false;
  {
    auto g = lock_saved(*env.state);
    if (first) {
      std::string candidate = text_of(*v, "name");
      if (candidate.empty()) candidate = g->name;
      std::string windows = computer_name();
      auto picked = pick_reported_name(candidate, true, windows.empty() ? candidate : windows, g->windows_name);
      g->name = picked.name;
      g->name_locked = picked.locked;
      if (!windows.empty()) g->windows_name = windows;
    }
    g->computer_id = text_of(*v, "computerId");
    std::string api = text_of(*v, "apiToken");
    if (!(api.size() == 64 && qm::is_hex(api))) api.clear();
    auto joined_it = v->find("joined");
    bool joined = joined_it != v->end() && joined_it->is_boolean() && joined_it->get<bool>();
    const std::string new_token = text_of(*v, "token");
    bool make_current = false;
    if (!joined) {
      if (g->token.empty()) make_current = true;
      for (const auto& a : g->accounts)
        if (a.token == g->token && (a.email.empty() || same_email(a.email, email))) make_current = true;
    }
    remember_account(*g, email, new_token, api, joined);
    if (make_current) {
      g->token = new_token;
      if (!api.empty()) g->api_token = api;
    }
    saved_ok = save_settings(*g).has_value();
    save_machine_id(g->public_key);
    if (!saved_ok && !g->api_token.empty()) env.state->api_token_unsaved = true;
    if (saved_ok) env.state->api_token_unsaved = false;
  }
  wake_sign_in_waiters(*env.state);
  if (!saved_ok)
    co_return message(
        "This computer is signed in for this run. The sign-in file could not be saved. Leave this window open. After it "
        "closes, sign in again.",
        "Continue");
  co_return html_reply(render_page(page_view(env)));
}

qm::Task<PageResponse> page_unlink(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  const std::string email = stored_email(form_field(body, "email"));
  std::string site, account_token, hash;
  {
    auto g = lock_saved(*env.state);
    auto it = std::find_if(g->accounts.begin(), g->accounts.end(),
                           [&](const LinkedAccount& a) { return same_email(a.email, email); });
    if (it == g->accounts.end()) co_return redirect_home();
    site = g->site;
    account_token = it->token;
    hash = token_hash(it->api_token);
  }
  if (!account_token.empty()) {
    json req = {{"apiHash", hash}, {"token", account_token}};
    auto r = co_await website_post(site, "/api/agent/revoke", req.dump());
    if (!r || (r->first != 200 && r->first != 401))
      co_return message("The website did not confirm the sign-out, so the account was not removed.", "Try again");
  }
  {
    auto g = lock_saved(*env.state);
    bool current = g->token == account_token;
    std::erase_if(g->accounts, [&](const LinkedAccount& a) { return same_email(a.email, email); });
    if (current) {
      if (!g->accounts.empty()) {
        g->token = g->accounts.front().token;
        g->api_token = g->accounts.front().api_token;
      } else {
        g->token.clear();
        g->api_token.clear();
      }
    }
    (void)save_settings(*g);
  }
  end_every_session(env);
  co_return redirect_home();
}

qm::Task<PageResponse> page_rotate(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  std::string site, token, hash;
  {
    auto g = lock_saved(*env.state);
    if (g->token.empty()) co_return redirect_home();
    site = g->site;
    token = g->token;
    hash = token_hash(g->api_token);
  }
  json req = {{"apiHash", hash}, {"token", token}};
  auto r = co_await website_post(site, "/api/agent/rotate", req.dump());
  if (r && r->first == 401) {
    auto v = parse_object(r->second);
    if (v && text_of(*v, "reason") == "signin" && has_text(*v, "reason")) {
      PageView view = page_view(env);
      view.note = "The website token does not match, so it was not replaced. Sign in again with your account password.";
      co_return html_reply(render_signin_page(view));
    }
  }
  if (!r || r->first != 200) co_return message("The website did not replace the token.", "Back");
  auto v = parse_object(r->second);
  if (!v || !has_text(*v, "apiToken")) co_return message("The website did not replace the token.", "Back");
  save_api_token(*env.state, text_of(*v, "apiToken"));
  if (env.state->api_token_unsaved.load())
    co_return message("The website token could not be saved on this computer, so this sign-in was not kept.", "Try again");
  co_return html_reply(render_page(page_view(env)));
}

qm::Task<PageResponse> page_forget_plain(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  std::string site, token, hash;
  {
    auto g = lock_saved(*env.state);
    site = g->site;
    token = g->token;
    hash = token_hash(g->api_token);
  }
  if (!token.empty()) {
    json req = {{"apiHash", hash}, {"token", token}};
    auto r = co_await website_post(site, "/api/agent/revoke", req.dump());
    if (!r || (r->first != 200 && r->first != 401))
      co_return message("The website did not sign this computer out, so the plain file was kept.", "Try again");
  }
  {
    auto g = lock_saved(*env.state);
    g->token.clear();
    g->api_token.clear();
    g->computer_id.clear();
  }
  // The warning goes only when the plain file is really gone.
  bool gone = true;
  if (!platform::ELEVATED) {
    const auto& file = settings_path();
    std::ifstream f(file, std::ios::binary);
    char first = 0;
    if (f && f.get(first) && first == '{') {
      f.close();
      std::error_code ec;
      fs::remove(file, ec);
      gone = !fs::exists(file, ec);
    }
  } else {
    gone = false;
  }
  env.state->link_reset.raise();
  if (!gone)
    co_return message("This computer was signed out, but the plain sign-in file could not be removed. Delete it by hand.",
                      "Back");
  PLAIN_SETTINGS_LEFT = false;
  co_return redirect_home();
}

qm::Task<PageResponse> page_kick(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  std::string site, token, hash;
  json revoke = json::array();
  {
    auto g = lock_saved(*env.state);
    if (g->token.empty()) co_return redirect_home();
    for (const auto& a : g->accounts)
      if (!a.token.empty() && a.token != g->token) revoke.push_back(a.token);
    site = g->site;
    token = g->token;
    hash = token_hash(g->api_token);
  }
  json req = {{"apiHash", hash}, {"revoke", revoke}, {"token", token}};
  auto r = co_await website_post(site, "/api/agent/kick", req.dump());
  if (!r) co_return message("The website did not end the sessions.", "Back");
  if (r->first != 200) {
    PageView view = page_view(env);
    view.note = "End all sessions needs the website token saved on this computer. Use Settings on the website if it does not.";
    co_return html_reply(render_page(view));
  }
  {
    auto g = lock_saved(*env.state);
    g->accounts.clear();
    g->token.clear();
    g->api_token.clear();
    g->linked_emails.clear();
    (void)save_settings(*g);
  }
  end_every_session(env);
  if (env.nb && env.nb->banner) env.nb->banner->hide_now();
  co_return html_reply(render_signin_page(page_view(env)));
}

qm::Task<PageResponse> page_local(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  const bool elevated = platform::ELEVATED;
  auto on = [&](const char* name) { return form_field(body, name) == "on"; };
  bool relay_changed = false, not_written = false, soft = false;
  std::vector<std::string> refused;
  {
    auto g = lock_saved(*env.state);
    const Saved before = clone_saved(*g);
    const bool updates = on("updates");
    const bool relay = form_field(body, "relayform") == "2" ? !on("direct") : on("relay");
    const bool agent = on("agent"), api = on("api");
    soft = on("soft");
    g->keep_on_top = on("top");
    if (form_field(body, "plainform") == "1") {
      bool plain = on("plain");
      if (plain != g->allow_plain)
        qm::out_line(plain ? "Older website control without end-to-end encryption is accepted again."
                           : "Website control is end-to-end encrypted only.");
      g->allow_plain = plain;
    }
    g->updates = updates;
    g->relay = relay;
    if (api != g->website_api) qm::out_line(api ? "Website control is on." : "Website control is off.");
    g->website_api = api;
    if (soft != g->software_video) qm::out_line(soft ? "Software video is on." : "Software video is off.");
    g->software_video = soft;
    if (agent) {
      if (!before.agent || g->agent_token.empty()) g->agent_token = auth::new_token();
      g->agent = true;
    } else {
      g->agent = false;
      g->agent_token.clear();
    }
    qm::out_line(g->updates ? "Update checks are on." : "Update checks are off.");
    qm::out_line(g->relay ? "A relay is allowed when a direct connection fails."
                          : "Direct only is on. The relay is never used; only a direct connection will be tried.");
    if (elevated) {
      if (g->agent && !before.agent) refused.push_back("Allow programs on this computer");
      if (g->website_api && !before.website_api) refused.push_back("Let bots control this computer through the website");
      if (g->allow_plain && !before.allow_plain)
        refused.push_back("Also accept older scripts without end-to-end encryption");
      // Nothing else is kept, but what closes a way in holds for this run.
      Saved kept = clone_saved(before);
      if (!g->agent) {
        kept.agent = false;
        kept.agent_token.clear();
      }
      if (!g->website_api) kept.website_api = false;
      if (!g->allow_plain) kept.allow_plain = false;
      *g = std::move(kept);
      soft = g->software_video;
    } else {
      banner::set_keep_on_top(g->keep_on_top);
      if (!save_settings(*g)) {
        // What opens a way in waits for a written setting; what closes one
        // holds for this run.
        if (g->agent && !before.agent) {
          g->agent = false;
          g->agent_token.clear();
        }
        if (g->website_api && !before.website_api) g->website_api = false;
        if (g->allow_plain && !before.allow_plain) g->allow_plain = false;
        not_written = true;
      }
      relay_changed = g->relay != before.relay;
    }
  }
  encode::set_software_video(soft);
  if (env.restart_door) co_await env.restart_door();
  if (not_written)
    co_return html_reply(message_page("The settings could not be saved on this computer. Switches that turn something "
                                      "off hold until Quillmere closes; nothing else was changed.",
                                      "Try again"));
  if (relay_changed) env.state->link_reset.raise();
  if (form_field(body, "adminform") == "1") {
    // The step stores its outcome and logs it; the page shows the note on
    // its next drawing.
    std::string said = co_await page_admin_switch(env.state, on("adminstart"));
    (void)said;
  }
  {
    auto g = lock_saved(*env.state);
    if (refresh_reported_name(*g)) (void)save_settings(*g);
  }
  if (!refused.empty()) {
    std::string line = "Not switched on, because Quillmere is running as administrator: ";
    for (std::size_t i = 0; i < refused.size(); ++i) line += (i ? "; " : "") + refused[i];
    qm::out_line(line + ". " + std::string(ELEVATED_NOTE));
  }
  co_return redirect_home();
}

}  // namespace public_mode
