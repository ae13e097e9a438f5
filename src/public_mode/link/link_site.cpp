// The website's own messages on the link: "reject", "revoke", and the
// website's calls ("ready" has a file of its own).
#include <array>

#include "src/public_mode/link/control.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_site.hpp"
#include "src/public_mode/link/link_viewers.hpp"

namespace public_mode {

using json = nlohmann::json;
using qm::Task;

bool is_control_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 17> kinds{"snap",  "place", "click", "type",    "key",     "batch",
                                                          "ui",    "uiclick", "uifocus", "uiset", "ocr",   "windows",
                                                          "win",   "wait",  "clip",  "help",    "status"};
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

Task<Step> on_control_call(LinkState& st, json msg) {
  admit_control_call(st.pool, std::move(msg), st.app, st.nb, st.site_sender);
  co_return std::nullopt;
}

Task<Step> on_e2e(LinkState& st, json msg) {
  admit_e2e_call(st.pool, std::move(msg), st.app, st.nb, st.site_sender);
  co_return std::nullopt;
}

std::string reject_reason(const json* reason) {
  if (reason && reason->is_string()) {
    const auto& r = reason->get_ref<const std::string&>();
    if (r == "busy" || r == "token" || r == "website") return r;
  }
  return "retry";
}

Task<Step> on_reject(LinkState& st, const json& msg) {
  st.sessions.clear();
  auto it = msg.find("reason");
  co_return LinkEnd{false, qm::Error{reject_reason(it == msg.end() ? nullptr : &*it)}};
}

Task<Step> on_revoke(LinkState& st, const json& msg) {
  (void)msg;
  auto& env = *st.nb;
  std::size_t a = end_link_sessions(st);
  std::size_t b = end_all_sessions(*env.banner);
  env.prompt->clear_recent_allowances();
  env.banner->hide_now();
  st.app->live_sessions.store(0);
  co_await env.router_port->close();
  env.err_line("Quillmere: the website removed this computer or signed it out; " + std::to_string(a + b) +
               " session(s) ended.");
  co_return std::nullopt;
}

}  // namespace public_mode
