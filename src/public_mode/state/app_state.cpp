#include "src/public_mode/state/app_state.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {

void save_api_token(AppState& state, std::string_view token) {
  if (token.size() != 64 || !qm::is_hex(token)) return;
  auto g = lock_saved(state);
  Saved& s = *g;
  if (s.api_token == token) {
    state.api_token_unsaved = false;
    return;
  }
  std::string old = s.api_token;
  LinkedAccount* account = nullptr;
  std::string old_account;
  for (auto& a : s.accounts)
    if (a.token == s.token) {
      account = &a;
      break;
    }
  s.api_token = std::string(token);
  if (account) {
    old_account = account->api_token;
    account->api_token = std::string(token);
  }
  if (save_settings(s)) {
    state.api_token_unsaved = false;
    return;
  }
  s.api_token = std::move(old);
  if (account) account->api_token = std::move(old_account);
  state.api_token_unsaved = true;
  qm::err_line("Quillmere: could not save the website token.");
}

}  // namespace public_mode
