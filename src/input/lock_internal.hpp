#pragma once
// Inside the input module only.
#include <functional>
#include <memory>

namespace input_lock {

// Applies a pending revocation and the expiry; the state lock is held.
void refresh_holder();

// Work the watch loop does on every pass while `work` lives (the door's
// shared injector lets go of what it held for a holder whose lock ended).
void add_pass_work(std::weak_ptr<const std::function<void()>> work);

}  // namespace input_lock
