#pragma once
// The handlers that speak to the website or change several settings at once.
#include <string>

#include "src/public_mode/page/page.hpp"
#include "src/public_mode/store/settings.hpp"

namespace public_mode {

// POSTs a JSON body to the website's API: the status and the body as text.
qm::Task<qm::Result<std::pair<std::uint16_t, std::string>>> website_post(std::string site, std::string path,
                                                                        std::string body);
// Adds or refreshes the account of a sign-in (the "saved" lock held).
void remember_account(Saved& s, std::string_view typed, const std::string& new_token, const std::string& new_api,
                      bool joined);

qm::Task<PageResponse> page_enroll(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_unlink(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_rotate(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_forget_plain(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_kick(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_local(const PageEnv& env, std::string body);

}  // namespace public_mode
