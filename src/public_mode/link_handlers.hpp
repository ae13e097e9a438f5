#pragma once
// The handlers the link's message loop calls, one per kind of website message
// or link event. Each runs on the link's task, owns the LinkState while it
// runs, and tells the loop whether the link goes on.
#include <string>

#include <nlohmann/json.hpp>

#include "src/public_mode/link.hpp"

namespace public_mode {

// Kinds the website uses for control calls.
bool is_control_kind(std::string_view kind);

// Website control calls and end-to-end calls.
qm::Task<Step> on_control_call(LinkState& st, const nlohmann::json& msg);
qm::Task<Step> on_e2e(LinkState& st, const nlohmann::json& msg);

// The website's own messages.
qm::Task<Step> on_ready(LinkState& st, const nlohmann::json& msg);
qm::Task<Step> on_reject(LinkState& st, const nlohmann::json& msg);
qm::Task<Step> on_revoke(LinkState& st, const nlohmann::json& msg);
// The word for a reject's "reason": "busy", "token", "website" or "retry".
std::string reject_reason(const nlohmann::json* reason);

// Viewers.
qm::Task<Step> on_engage(LinkState& st, const std::string& viewer, const nlohmann::json& msg);
qm::Task<Step> on_release(LinkState& st, const std::string& viewer);
// Any other text: relayed to the viewer's session.
qm::Task<Step> on_other(LinkState& st, const std::string& viewer, const nlohmann::json& msg, const std::string& raw);
qm::Task<Step> on_prompt_answer(LinkState& st, LinkEvent ev);
qm::Task<Step> on_port_done(LinkState& st, std::string viewer);
qm::Task<Step> on_guest_cutoffs(LinkState& st);
// Starts the sessions admitted by the handler that just ran.
qm::Task<Step> start_pending(LinkState& st);
// The link is ending: settles what it still holds open (a pending prompt).
void on_link_end(LinkState& st);

// Ends every session the link owns; gives how many there were.
std::size_t end_link_sessions(LinkState& st);

}  // namespace public_mode
