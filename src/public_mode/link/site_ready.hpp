#pragma once
// What the link takes from the website's "ready": the linked accounts, the
// account's e-mail, the API token, the name chosen on the website and the
// relay servers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/public_mode/link/link.hpp"
#include "src/session_link/session_entry.hpp"
#include "src/public_mode/store/settings.hpp"

namespace public_mode {

inline constexpr std::size_t MAX_RELAY_SERVERS = 4;
inline constexpr std::size_t MAX_RELAY_URLS = 4;

// At most four servers, each with one to four "turn:"/"turns:" URLs.
std::vector<IceServer> read_ice_servers(const nlohmann::json* value);
// The string elements trimmed and in lower case, empty ones left out.
std::vector<std::string> read_linked_emails(const nlohmann::json& accounts);
LinkedAccount* find_account_without_email(std::vector<LinkedAccount>& accounts, std::string_view token);
bool is_ascii(std::string_view text);
// Contains ASCII white space (9 to 13, space) or a Unicode space.
bool has_white_space(std::string_view text);

// The website's "ready": what it stores, and the sessions it lets start.
qm::Task<Step> on_ready(LinkState& st, const nlohmann::json& msg);

}  // namespace public_mode
