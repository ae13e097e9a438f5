#include "src/public_mode/router/router_port.hpp"

#include <csignal>
#include <type_traits>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/public_mode/state/app_state.hpp"

namespace public_mode {
namespace {

// The console control handler runs on a thread of the system's and reaches
// no state of the host, so it has a copy of its own.
struct Slot {
  std::mutex mu;
  std::optional<upnp::PortMapping> mapping;
};

Slot& port_mapping_slot() {
  static Slot s;
  return s;
}

void put_port_mapping(upnp::PortMapping m) {
  auto& s = port_mapping_slot();
  std::lock_guard g(s.mu);
  s.mapping = std::move(m);
}

// Runs a job of the router client on the blocking pool, holding the
// runtime until the job has handed its answer back.
template <class F>
qm::Task<std::invoke_result_t<F>> on_blocking_pool(F f) {
  auto job = qm::run_blocking(std::move(f));
  co_return co_await std::move(job);
}

qm::Task<void> open_and_requeue(std::shared_ptr<UpnpRouterPort> port, std::string viewer, Sender<std::string> done) {
  try {
    co_await port->open_port();
  } catch (...) {
  }
  done.send(std::move(viewer));
}

}  // namespace

UpnpRouterPort::UpnpRouterPort(qm::asio::any_io_executor ex, Env env) : ex_(std::move(ex)), env_(std::move(env)) {
  if (!env_.out_line) env_.out_line = [](std::string_view t) { qm::out_line(t); };
}

UpnpRouterPort::UpnpRouterPort(qm::asio::any_io_executor ex) : UpnpRouterPort(std::move(ex), Env{}) {}

std::optional<upnp::PortMapping> take_port_mapping() {
  auto& s = port_mapping_slot();
  std::lock_guard g(s.mu);
  return std::exchange(s.mapping, std::nullopt);
}

bool port_mapping_in_slot() {
  auto& s = port_mapping_slot();
  std::lock_guard g(s.mu);
  return s.mapping.has_value();
}

std::optional<upnp::PortMapping> UpnpRouterPort::held() {
  std::lock_guard g(map_);
  return mapping_;
}

std::optional<std::string> UpnpRouterPort::external_address() {
  std::lock_guard g(map_);
  if (!mapping_) return std::nullopt;
  return mapping_->external_ip;
}

void UpnpRouterPort::open(std::string viewer, Sender<std::string> done) {
  qm::asio::co_spawn(qm::asio::make_strand(ex_), open_and_requeue(shared_from_this(), std::move(viewer), std::move(done)),
                     qm::asio::detached);
}

qm::Task<void> UpnpRouterPort::open_port() {
  if (held()) co_return;
  std::optional<upnp::PortMapping> made;
  try {
    auto find_lan = env_.find_lan;
    auto job = [find_lan] { return upnp::map_job(find_lan()); };
    made = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    made.reset();
  }
  if (!made) {
    env_.out_line(ROUTER_NOT_OPENED);
    co_return;
  }
  env_.out_line(ROUTER_OPENED);
  // The slot first, then the port's record: a closing empties them the other
  // way round.
  put_port_mapping(*made);
  std::lock_guard g(map_);
  mapping_ = std::move(made);
}

qm::Task<void> UpnpRouterPort::close() {
  std::optional<upnp::PortMapping> from_port;
  {
    std::lock_guard g(map_);
    from_port = std::exchange(mapping_, std::nullopt);
  }
  auto from_slot = take_port_mapping();
  std::optional<upnp::PortMapping> m = from_port ? std::move(from_port) : std::move(from_slot);
  if (!m) co_return;
  bool removed = false;
  try {
    auto job = [mapping = *m] { return upnp::delete_job(mapping); };
    removed = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    removed = false;
  }
  if (removed) env_.out_line(ROUTER_CLOSED);
}

qm::Task<void> UpnpRouterPort::renew_task(std::shared_ptr<AppState> app) {
  for (;;) {
    co_await env_.clock->sleep_for(RENEW_EVERY);
    if (app->live_sessions.load() == 0) continue;
    auto m = held();
    if (!m) continue;
    try {
      auto job = [mapping = *m] { return upnp::renew_job(mapping); };
      (void)co_await on_blocking_pool(std::move(job));
    } catch (...) {
    }
  }
}

namespace {

qm::Task<void> put_back(std::shared_ptr<UpnpRouterPort> port) {
  // The handler empties the slot alone; a port that holds a mapping beside
  // an empty slot lost it at the router.
  auto m = port->held();
  if (!m || port_mapping_in_slot()) co_return;
  bool added = false;
  try {
    auto job = [mapping = *m] { return upnp::renew_job(mapping); };
    added = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    added = false;
  }
  if (!added) co_return;
  auto now = port->held();
  if (now && *now == *m) {
    put_port_mapping(*m);
    co_return;
  }
  // The last viewer left while the router was asked: what was made again
  // goes again, as that closing meant.
  try {
    auto job = [mapping = *m] { return upnp::delete_job(mapping); };
    (void)co_await on_blocking_pool(std::move(job));
  } catch (...) {
  }
}

}  // namespace

void UpnpRouterPort::put_back_after_cancelled_end() {
  qm::asio::co_spawn(qm::asio::make_strand(ex_), put_back(shared_from_this()), qm::asio::detached);
}

bool console_ctrl_handler(unsigned event) {
  // Ctrl-C, close, log-off and shut-down remove the mapping here, so it goes
  // even when the runtime that would close it through the host's record no
  // longer runs; Ctrl-Break and the rest remove nothing.
  if (event == 0 || event == 2 || event == 5 || event == 6) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Said as the Ctrl-C task would have said it, since the mapping it
    // would close is gone now.
    if (auto m = take_port_mapping(); m && upnp::delete_mapping(*m, deadline)) qm::out_line(ROUTER_CLOSED);
  }
  // Every event is answered here. The C runtime's handler that would raise
  // the Ctrl-C signal runs only after an unanswered one, so the signal the
  // Ctrl-C task waits on is raised here: the host still ends on Ctrl-C.
  if (event == 0) std::raise(SIGINT);
  return true;
}

}  // namespace public_mode
