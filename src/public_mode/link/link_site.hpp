#pragma once
// The link's handlers of the website's own messages and of its control and
// end-to-end calls. Each runs on the link's task, owns the LinkState while it
// runs, and tells the loop whether the link goes on.
#include <string>

#include <nlohmann/json.hpp>

#include "src/public_mode/link/link.hpp"

namespace public_mode {

// Kinds the website uses for control calls.
bool is_control_kind(std::string_view kind);

// Website control calls and end-to-end calls.
qm::Task<Step> on_control_call(LinkState& st, nlohmann::json msg);
qm::Task<Step> on_e2e(LinkState& st, nlohmann::json msg);

// The website's own messages.
qm::Task<Step> on_reject(LinkState& st, const nlohmann::json& msg);
qm::Task<Step> on_revoke(LinkState& st, const nlohmann::json& msg);
// The word for a reject's "reason": "busy", "token", "website" or "retry".
std::string reject_reason(const nlohmann::json* reason);

}  // namespace public_mode
