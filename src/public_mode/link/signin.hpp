#pragma once
// The waiting side of the sign-in: a computer without a website token waits
// until the local page reports that it can link.
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/state/page_address.hpp"

namespace public_mode {

struct AppState;

// Opens the address in the person's browser: the start-up, the tray and the
// sign-in waits of the link loop all open the page through it.
void open_in_browser(const std::string& url);

// Announces the page (opening it in the browser when asked) and waits, with
// no time limit, for wake_sign_in_waiters; fails with "sign-in did not
// finish" when the wait is given up without a wake.
qm::Task<qm::Result<void>> sign_in(std::shared_ptr<AppState> app, NeighboursPtr nb, bool open_browser);

// Ends every pending sign-in wait as signed in.
void wake_sign_in_waiters(AppState& app);

// The check at start: waits (without opening the browser) when the computer
// has no token and no live access code.
qm::Task<qm::Result<void>> sign_in_check(std::shared_ptr<AppState> app, NeighboursPtr nb);

}  // namespace public_mode
