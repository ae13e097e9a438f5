#pragma once
// The host's runtime start and its main routine.
#include <atomic>
#include <cstdint>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace public_mode {

// Sets the console title and DPI awareness, builds the runtime and runs the
// main routine on it to its end.
qm::Result<void> main();

// The main routine.
qm::Task<qm::Result<void>> run();

}  // namespace public_mode
