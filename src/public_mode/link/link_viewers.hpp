#pragma once
// The link's handlers of viewers' messages and of the link events around
// them. Each runs on the link's task, owns the LinkState while it runs, and
// tells the loop whether the link goes on.
#include <string>

#include <nlohmann/json.hpp>

#include "src/public_mode/link/link.hpp"

namespace public_mode {

// Viewers.
qm::Task<Step> on_engage(LinkState& st, const std::string& viewer, const nlohmann::json& msg);
qm::Task<Step> on_release(LinkState& st, const std::string& viewer);
// Any other text: relayed to the viewer's session.
qm::Task<Step> on_other(LinkState& st, const std::string& viewer, const nlohmann::json& msg, const std::string& raw);
qm::Task<Step> on_prompt_answer(LinkState& st, LinkEvent ev);
qm::Task<Step> on_port_done(LinkState& st, std::string viewer);
qm::Task<Step> on_guest_cutoffs(LinkState& st);
// A session ended by itself: it leaves the list and the counts, so its
// viewer can engage again and no later hello names it as held.
qm::Task<void> on_session_ended(LinkState& st, SessionEnded ev);
// Starts the sessions admitted by the handler that just ran.
qm::Task<Step> start_pending(LinkState& st);
// The link is ending: settles what it still holds open (a pending prompt).
void on_link_end(LinkState& st);

// Ends every session the link owns; gives how many there were.
std::size_t end_link_sessions(LinkState& st);


}  // namespace public_mode
