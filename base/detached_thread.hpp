#pragma once
// Threads that nobody joins: started detached, never detached later.
//
// The Windows build's thread library frees a thread's record when the
// thread is detached after its function returned, while that thread may
// still be on its way out: its exit notifications, which wait for the
// system's loader lock, then run on a record already handed to the next
// new thread. That thread's function may then never run, and the records
// of later threads are shared or corrupted; a start that met it froze with
// one thread spinning in the library's exit clean-up. A thread started
// detached frees its own record before it exits, so no other thread ever
// touches it. Use this for every thread that is not joined, and hand a
// joinable thread that must be let go to `join_elsewhere`.
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace qm {

namespace detail {
// Starts `run(arg)` on a new detached thread; `drop(arg)` when it could not
// start. Runs `run` inside a catch-all that ends the process as an exception
// escaping a std::thread would.
Result<void> start_detached_raw(void (*run)(void*), void (*drop)(void*), void* arg);
}  // namespace detail

// Runs `f` on a thread of its own, started detached. What `f` captured is
// destroyed on that thread when `f` returns. Fails with a readable text when
// the thread cannot be made (and `f` is then destroyed here).
template <class F>
Result<void> start_detached(F f) {
  auto* box = new (std::nothrow) F(std::move(f));
  if (!box) return fail("no memory for a new thread");
  return detail::start_detached_raw(
      [](void* p) {
        std::unique_ptr<F> owned(static_cast<F*>(p));
        (*owned)();
      },
      [](void* p) { delete static_cast<F*>(p); }, box);
}

// Lets go of a joinable thread without detaching it: a detached helper
// thread waits for it and joins it. Falls back to waiting here when no
// helper can start.
void join_elsewhere(std::thread t);

}  // namespace qm
