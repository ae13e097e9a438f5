#pragma once
// The website link's access to the shared application state, in one place:
// each helper takes one lock for one short step and never waits under it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "src/public_mode/state/app_state.hpp"

namespace public_mode {

template <class F>
auto with_saved(AppState& app, F&& f) {
  auto g = lock_saved(app);
  return f(*g);
}

template <class F>
auto with_backoff(AppState& app, F&& f) {
  auto g = lock_hello(app);
  return f(*g);
}

}  // namespace public_mode
