// The account and settings forms.
#include "src/public_mode/page/page_forms.hpp"
#include "src/public_mode/state/app_state.hpp"

namespace public_mode {
namespace {

PageResponse not_ready() {
  return html_reply(message_page("This page cannot change that yet. Nothing was changed.", "Back"));
}

}  // namespace

qm::Task<PageResponse> page_enroll(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}
qm::Task<PageResponse> page_unlink(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}
qm::Task<PageResponse> page_rotate(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}
qm::Task<PageResponse> page_forget_plain(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}
qm::Task<PageResponse> page_kick(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}
qm::Task<PageResponse> page_local(const PageEnv& env, std::string body) {
  if (!page_key_ok(*env.state, body)) co_return refuse_page();
  co_return not_ready();
}

}  // namespace public_mode
