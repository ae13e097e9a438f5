// "ready": the website accepted the link. Every field is optional and stands
// alone; a field of the wrong type leaves its setting as it was.
#include "src/public_mode/link/site_ready.hpp"

#include "base/text.hpp"
#include "src/public_mode/store/identity.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/site_ready.hpp"
#include "src/public_mode/link/link_viewers.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {

using json = nlohmann::json;
using qm::Task;

namespace {

constexpr std::size_t MAX_URL = 200;
constexpr std::size_t MAX_USERNAME = 128;
constexpr std::size_t MAX_CREDENTIAL = 256;
constexpr std::size_t MAX_NAME = 42;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A name is written into the log and shown on the page; a control character
// in it could start a line of its own there.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

const json* member(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 128) return false;
  return true;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b >= 9 && b <= 13) || b == ' ') return true;
      ++i;
      continue;
    }
    std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) return false;
    char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : n == 4 ? (b & 0x07) : 0;
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return true;
    i += n;
  }
  return false;
}

std::vector<IceServer> read_ice_servers(const json* value) {
  std::vector<IceServer> out;
  if (!value || !value->is_array()) return out;
  std::size_t looked = 0;
  for (const auto& el : *value) {
    if (looked++ == MAX_RELAY_SERVERS) break;
    if (!el.is_object()) continue;
    std::string username(qm::trim(text_or_empty(member(el, "username"))));
    std::string credential = text_or_empty(member(el, "credential"));
    if (username.empty() || username.size() > MAX_USERNAME || credential.empty() ||
        credential.size() > MAX_CREDENTIAL || has_line_break(username) || has_line_break(credential))
      continue;
    std::vector<std::string> candidates;
    const json* urls = member(el, "urls");
    if (urls && urls->is_string()) {
      candidates.push_back(urls->get<std::string>());
    } else if (urls && urls->is_array()) {
      for (const auto& u : *urls)
        if (u.is_string()) candidates.push_back(u.get<std::string>());
    } else {
      continue;
    }
    IceServer s;
    for (const auto& c : candidates) {
      if (s.urls.size() == MAX_RELAY_URLS) break;
      std::string url(qm::trim(c));
      if (url.size() > MAX_URL || url.size() < 5 || has_white_space(url)) continue;
      std::string lower = qm::ascii_lower(url);
      if (!lower.starts_with("turn:") && !lower.starts_with("turns:")) continue;
      s.urls.push_back(std::move(url));
    }
    if (s.urls.empty()) continue;
    s.username = std::move(username);
    s.credential = std::move(credential);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> read_linked_emails(const json& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) {
    if (!a.is_string()) continue;
    std::string e = qm::unicode_lower(qm::trim(a.get_ref<const std::string&>()));
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

LinkedAccount* find_account_without_email(std::vector<LinkedAccount>& accounts, std::string_view token) {
  for (auto& a : accounts)
    if (a.token == token && a.email.empty()) return &a;
  return nullptr;
}

Task<Step> on_ready(LinkState& st, const json& msg) {
  auto& env = *st.nb;
  AppState& app = *st.app;
  with_backoff(app, [](LinkBackoff& b) {
    b.first_rejection.reset();
    b.reconnect_wait = std::chrono::seconds(1);
  });

  if (const json* accounts = member(msg, "accounts"); accounts && accounts->is_array()) {
    auto emails = read_linked_emails(*accounts);
    with_saved(app, [&](Saved& s) {
      s.linked_emails = std::move(emails);
      (void)save_settings(s);
    });
  }

  if (const json* email = member(msg, "email"); email && email->is_string()) {
    std::string e = qm::unicode_lower(qm::trim(email->get_ref<const std::string&>()));
    if (!e.empty()) {
      with_saved(app, [&](Saved& s) {
        if (auto* a = find_account_without_email(s.accounts, s.token)) {
          a->email = e;
          (void)save_settings(s);
        }
      });
    }
  }

  if (const json* token = member(msg, "apiToken"); token && token->is_string())
    save_api_token(app, token->get_ref<const std::string&>());

  if (const json* name = member(msg, "name"); name && name->is_string()) {
    std::string n(qm::trim(name->get_ref<const std::string&>()));
    if (!n.empty() && n.size() <= MAX_NAME && is_ascii(n) && !has_control(n)) {
      with_saved(app, [&](Saved& s) {
        auto w = name_from_website(s.windows_name, n, computer_name());
        bool changed = w.name != s.name || w.windows_name != s.windows_name || w.name_locked != s.name_locked;
        s.name = std::move(w.name);
        s.windows_name = std::move(w.windows_name);
        s.name_locked = w.name_locked;
        if (changed) (void)save_settings(s);
      });
    }
  }

  std::vector<IceServer> relays;
  if (!st.settings.relay) {
    env.err_line("Quillmere: relay is turned off on this computer.");
  } else {
    relays = read_ice_servers(member(msg, "iceServers"));
    std::size_t urls = 0;
    for (auto& s : relays) urls += s.urls.size();
    if (relays.empty()) env.err_line("Quillmere: the website did not offer a relay.");
    else env.err_line("Quillmere: the website offered " + std::to_string(urls) + " relay address(es).");
  }
  {
    std::lock_guard lk(st.relays->mu);
    st.relays->servers = std::move(relays);
  }
  co_return std::nullopt;
}

}  // namespace public_mode
