#include "src/public_mode/store/settings.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "src/auth/new_token.hpp"
#include "base/text.hpp"
#include "src/e2e/key_material.hpp"
#include "base/json_text.hpp"
#include "src/public_mode/store/identity.hpp"

namespace public_mode {
namespace {


qm::Result<bool> as_bool(const JsonNode& v, std::string_view key) {
  if (v.kind != JsonNode::Kind::boolean) return qm::fail(std::string("settings field ") + std::string(key) + " is not true or false");
  return v.boolean;
}

qm::Result<std::string> as_text(const JsonNode& v, std::string_view key) {
  if (v.kind != JsonNode::Kind::string) return qm::fail(std::string("settings field ") + std::string(key) + " is not a string");
  return v.text;
}

// Walks an object's members once, refusing a known key seen twice; unknown
// keys are passed over whatever their value is.
template <std::size_t N, class F>
qm::Result<std::array<bool, N>> for_known_members(const JsonNode& v, const std::array<std::string_view, N>& keys,
                                                  std::string_view what, F&& each) {
  std::array<bool, N> seen{};
  if (v.kind != JsonNode::Kind::object) return qm::fail(std::string(what) + " is not a JSON object");
  for (const auto& [k, value] : v.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k != keys[i]) continue;
      if (seen[i]) return qm::fail(std::string(what) + " holds " + k + " twice");
      seen[i] = true;
      QM_TRY_VOID(each(i, value));
      break;
    }
  }
  return seen;
}

constexpr std::array<std::string_view, 26> kSavedKeys = {
    "site",        "name",          "computer_id",    "token",     "public_key", "updates",      "relay",
    "agent",       "agent_token",   "website_api",    "software_video", "api_token", "windows_name", "ask_view",
    "sharing",     "opened_page",   "upnp",           "name_locked", "accounts", "linked_emails", "e2e_secret",
    "e2e_psk",     "allow_plain",   "keep_on_top",    "admin_start", "admin_moved"};

constexpr std::array<std::string_view, 3> kAccountKeys = {"email", "token", "api_token"};

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_key(std::string& out, int level, std::string_view key) {
  append_indent(out, level);
  json_text::append_quoted(out, key);
  out += ": ";
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// A list value at `level` (the key's indentation); elements one level deeper.
template <class T, class F>
void append_list(std::string& out, int level, const std::vector<T>& list, F&& element) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    append_indent(out, level + 1);
    element(list[i], level + 1);
    if (i + 1 < list.size()) out += ',';
    out += '\n';
  }
  append_indent(out, level);
  out += ']';
}

}  // namespace


qm::Result<std::vector<std::string>> read_string_list(const JsonNode& v) {
  if (v.kind != JsonNode::Kind::array) return qm::fail("a settings list is not a JSON array");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& e : v.items) {
    QM_TRY(auto s, as_text(e, "list element"));
    out.push_back(std::move(s));
  }
  return out;
}

qm::Result<LinkedAccount> read_linked_account(const JsonNode& v) {
  LinkedAccount a;
  QM_TRY(auto seen, for_known_members(v, kAccountKeys, "a linked account", [&](std::size_t i, const JsonNode& x) -> qm::Result<void> {
    std::string* field = i == 0 ? &a.email : i == 1 ? &a.token : &a.api_token;
    QM_TRY(*field, as_text(x, kAccountKeys[i]));
    return qm::ok();
  }));
  if (!seen[0] || !seen[1]) return qm::fail("a linked account lacks its email or token");
  return a;
}

qm::Result<Saved> read_saved(const JsonNode& v) {
  Saved s;
  auto text = [&](std::string& f, const JsonNode& x, std::size_t i) -> qm::Result<void> {
    QM_TRY(f, as_text(x, kSavedKeys[i]));
    return qm::ok();
  };
  auto flag = [&](bool& f, const JsonNode& x, std::size_t i) -> qm::Result<void> {
    QM_TRY(f, as_bool(x, kSavedKeys[i]));
    return qm::ok();
  };
  QM_TRY(auto seen, for_known_members(v, kSavedKeys, "the settings", [&](std::size_t i, const JsonNode& x) -> qm::Result<void> {
    switch (i) {
      case 0: return text(s.site, x, i);
      case 1: return text(s.name, x, i);
      case 2: return text(s.computer_id, x, i);
      case 3: return text(s.token, x, i);
      case 4: return text(s.public_key, x, i);
      case 5: return flag(s.updates, x, i);
      case 6: return flag(s.relay, x, i);
      case 7: return flag(s.agent, x, i);
      case 8: return text(s.agent_token, x, i);
      case 9: return flag(s.website_api, x, i);
      case 10: return flag(s.software_video, x, i);
      case 11: return text(s.api_token, x, i);
      case 12: return text(s.windows_name, x, i);
      case 13: return flag(s.ask_view, x, i);
      case 14: return flag(s.sharing, x, i);
      case 15: return flag(s.opened_page, x, i);
      case 16: return flag(s.upnp, x, i);
      case 17: return flag(s.name_locked, x, i);
      case 18: {
        if (x.kind != JsonNode::Kind::array) return qm::fail("settings field accounts is not a list");
        for (const auto& e : x.items) {
          QM_TRY(auto a, read_linked_account(e));
          s.accounts.push_back(std::move(a));
        }
        return qm::ok();
      }
      case 19: {
        QM_TRY(s.linked_emails, read_string_list(x));
        return qm::ok();
      }
      case 20: return text(s.e2e_secret, x, i);
      case 21: return text(s.e2e_psk, x, i);
      case 22: return flag(s.allow_plain, x, i);
      case 23: return flag(s.keep_on_top, x, i);
      case 24: return flag(s.admin_start, x, i);
      default: {
        QM_TRY(s.admin_moved, read_string_list(x));
        return qm::ok();
      }
    }
  }));
  if (!seen[0] || !seen[1]) return qm::fail("the settings lack site or name");
  return s;
}

qm::Result<Saved> parse_settings(std::string_view bytes) {
  QM_TRY(auto tree, parse_json_strict(bytes));
  return read_saved(tree);
}

std::string settings_json(const Saved& s) {
  std::string out = "{\n";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ",\n";
    first = false;
    append_key(out, 1, k);
  };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    json_text::append_quoted(out, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    append_bool(out, v);
  };
  auto strings = [&](std::string_view k, const std::vector<std::string>& v) {
    key(k);
    append_list(out, 1, v, [&](const std::string& e, int) { json_text::append_quoted(out, e); });
  };
  text("site", s.site);
  text("name", s.name);
  text("computer_id", s.computer_id);
  text("token", s.token);
  text("public_key", s.public_key);
  flag("updates", s.updates);
  flag("relay", s.relay);
  flag("agent", s.agent);
  text("agent_token", s.agent_token);
  flag("website_api", s.website_api);
  flag("software_video", s.software_video);
  text("api_token", s.api_token);
  text("windows_name", s.windows_name);
  flag("ask_view", s.ask_view);
  flag("sharing", s.sharing);
  flag("opened_page", s.opened_page);
  flag("upnp", s.upnp);
  flag("name_locked", s.name_locked);
  key("accounts");
  append_list(out, 1, s.accounts, [&](const LinkedAccount& a, int level) {
    out += "{\n";
    append_key(out, level + 1, "email");
    json_text::append_quoted(out, a.email);
    out += ",\n";
    append_key(out, level + 1, "token");
    json_text::append_quoted(out, a.token);
    out += ",\n";
    append_key(out, level + 1, "api_token");
    json_text::append_quoted(out, a.api_token);
    out += '\n';
    append_indent(out, level);
    out += '}';
  });
  strings("linked_emails", s.linked_emails);
  text("e2e_secret", s.e2e_secret);
  text("e2e_psk", s.e2e_psk);
  flag("allow_plain", s.allow_plain);
  flag("keep_on_top", s.keep_on_top);
  flag("admin_start", s.admin_start);
  strings("admin_moved", s.admin_moved);
  out += "\n}";
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_hex_key(std::string_view text) {
  auto t = qm::trim(text);
  if (t.size() != 64 || !qm::is_hex(t)) return std::nullopt;
  auto bytes = qm::from_hex(t);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Saved normalise_settings(Saved s) {
  if (s.accounts.empty() && !s.token.empty()) s.accounts.push_back(LinkedAccount{"", s.token, s.api_token});
  if (!parse_hex_key(s.e2e_secret) || !parse_hex_key(s.e2e_psk)) {
    auto [secret, psk] = e2e::new_key_material();
    s.e2e_secret = std::move(secret);
    s.e2e_psk = std::move(psk);
  }
  if (qm::trim(s.site).empty()) s.site = std::string(BUILT_IN_SITE);
  if (qm::trim(s.name).empty()) s.name = computer_name();
  if (s.public_key.empty()) s.public_key = auth::new_token();
  return s;
}

Saved clone_saved(const Saved& s) { return s; }

}  // namespace public_mode
