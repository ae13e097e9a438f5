#pragma once
// What the process token says about the account this copy runs as.
#include <optional>
#include <string>

namespace platform {

// The token's elevation value is non-zero; any failure counts as not elevated.
bool token_elevated();

// The token user's SID in string form ("S-1-5-21-..."); none on any failure or
// an empty text.
std::optional<std::string> token_user_sid();

// The token user's account as the system names it (UTF-8 texts, the domain
// possibly empty); none when the sizes are out of bounds or a call fails.
struct AccountName {
  std::string domain;
  std::string user;
};
std::optional<AccountName> token_account();

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in's account and SID can be replaced (none makes the read fail).
void steer_token_sid(std::optional<std::optional<std::string>> sid);
#endif

}  // namespace platform
