#include "src/public_mode/link/signin.hpp"

#include "platform/desktop.hpp"
#include "platform/system.hpp"

#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/neighbours.hpp"

namespace public_mode {

void open_in_browser(const std::string& url) {
#ifdef QM_TEST_HOOKS
  // Test runs have no one to look at a browser, and under wine a missing
  // browser leaves a process behind.
  if (platform::env_var("QUILLMERE_TEST_NO_BROWSER") == "1") return;
#endif
  platform::desktop::open_url(url);
}

qm::Task<qm::Result<void>> sign_in(std::shared_ptr<AppState> app, NeighboursPtr nb, bool open_browser) {
  auto& env = *nb;
  std::string page = page_url();
  // The wait is registered before the page is announced, so a sign-in that
  // follows the announcement at once is never missed.
  qm::OneShot<bool> wake(co_await qm::asio::this_coro::executor);
  app->waiters.lock()->push_back(wake);
  env.out_line("Sign this computer in at " + page);
  if (open_browser) env.browser->open(page);
  auto fired = co_await wake.recv();
  if (!fired) co_return qm::fail("sign-in did not finish");
  env.out_line("This computer is signed in.");
  co_return qm::ok();
}

void wake_sign_in_waiters(AppState& app) {
  std::vector<qm::OneShot<bool>> taken;
  {
    auto g = app.waiters.lock_unless_poisoned();
    if (!g) return;
    taken = std::move(**g);
    (*g)->clear();
  }
  for (auto& w : taken) w.send(true);
}

qm::Task<qm::Result<void>> sign_in_check(std::shared_ptr<AppState> app, NeighboursPtr nb) {
  bool no_token = lock_saved(*app)->token.empty();
  if (!no_token || nb->privacy->any_live_code()) {
    nb->out_line("This computer is signed in.");
    co_return qm::ok();
  }
  co_return co_await sign_in(std::move(app), std::move(nb), false);
}

}  // namespace public_mode
