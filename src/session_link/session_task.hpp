#pragma once
// A viewer session's task as the link holds it: awaitable and cancellable
// from any thread, and the 5 s a released session gets to finish by itself
// before it is cancelled.
#include <functional>
#include <memory>
#include <string_view>

#include "base/asio.hpp"
#include "base/clock.hpp"

namespace public_mode {

class SessionTask {
 public:
  // Starts `body` on `ex`.
  static SessionTask spawn(qm::asio::any_io_executor ex, qm::Task<void> body);
  bool finished() const;
  qm::Task<void> wait() const;
  // Stops the task at its current waiting point.
  void cancel() const;
  explicit operator bool() const { return st_ != nullptr; }
  const qm::asio::any_io_executor& executor() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Waits `limit` for the task to finish, then cancels it with the line
// "Quillmere session: teardown took too long, stopping it.".
qm::Task<void> teardown_task(qm::Clock& clock, qm::Clock::Dur limit, SessionTask task,
                             std::function<void(std::string_view)> err);

struct Neighbours;
class SignalGate;

// The release of a running session (see SessionEntry). It shuts the
// session's signal gate first: from the release on nothing of the session
// reaches the website.
struct SessionRelease {
  SessionRelease(SessionTask t, std::shared_ptr<const Neighbours> n, std::shared_ptr<SignalGate> g = {})
      : task(std::move(t)), nb(std::move(n)), gate(std::move(g)) {}
  SessionRelease(const SessionRelease&) = delete;
  SessionRelease& operator=(const SessionRelease&) = delete;
  ~SessionRelease();
  SessionTask task;
  std::shared_ptr<const Neighbours> nb;
  std::shared_ptr<SignalGate> gate;
};

// True when the calling thread runs the executor's work (a runtime is current).
bool runs_here(const qm::asio::any_io_executor& ex);

}  // namespace public_mode
