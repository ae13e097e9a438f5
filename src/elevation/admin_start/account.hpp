#pragma once
// Windows account names: the current account, the account-name rules and the
// comparison the administrator step makes.
#include <optional>
#include <string>
#include <string_view>

namespace admin_start {

// The trimmed account name, or none when it breaks the rules: 1 to 104 bytes,
// at most one backslash, no empty part and no part beginning or ending with a
// blank, only letters and digits of any script and " $-.@\_".
std::optional<std::string> valid_account(std::string_view text);

// The account this process runs as: domain, backslash, user (the user alone
// when there is no domain); none when it cannot be read or is not valid.
std::optional<std::string> current_user();

// The given account names the current one (both trimmed and compared with
// ASCII letters folded); a name without a backslash is compared with the user
// part alone.
bool user_matches(std::string_view account);
bool user_matches_account(std::string_view account, const std::optional<std::string>& current);

// Eight lower-case hexadecimal digits that key an account's task and approval
// file: FNV-1a 64 of the lower-cased name, folded to 32 bits.
std::string user_key(std::string_view account);

}  // namespace admin_start
