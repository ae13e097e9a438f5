#pragma once
// The handlers that speak to the website or change several settings at once.
#include <string>

#include "src/public_mode/page/page.hpp"

namespace public_mode {

qm::Task<PageResponse> page_enroll(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_unlink(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_rotate(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_forget_plain(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_kick(const PageEnv& env, std::string body);
qm::Task<PageResponse> page_local(const PageEnv& env, std::string body);

}  // namespace public_mode
