#pragma once
// The router mapping of the media port, UDP 18741, while viewers are
// connected: opened when a viewer engages, renewed every 1,200 s while
// someone stays, removed when the last one leaves, at Ctrl-C, at Quit and
// from the console control handler. The network work runs as jobs of the
// router client on the blocking pool; the record of the mapping lives in the
// port ("map") and, for the console handler, in a process-wide slot.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/sender.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/upnp/upnp.hpp"

namespace public_mode {

struct AppState;

inline constexpr std::string_view ROUTER_OPENED = "The router opened UDP 18741.";
inline constexpr std::string_view ROUTER_NOT_OPENED =
    "The router did not open a port. A direct connection will still be tried.";
inline constexpr std::string_view ROUTER_CLOSED = "The router port was closed.";
inline constexpr std::chrono::seconds RENEW_EVERY{1200};

class UpnpRouterPort final : public RouterPort, public std::enable_shared_from_this<UpnpRouterPort> {
 public:
  struct Env {
    std::function<void(std::string_view)> out_line;  // standard output
    qm::Clock* clock = &qm::real_clock();
    // This computer's LAN address, looked up at each opening.
    std::function<std::optional<upnp::LanAddress>()> find_lan = upnp::find_lan_address;
  };
  // Openings for viewers run on ex.
  UpnpRouterPort(qm::asio::any_io_executor ex, Env env);
  explicit UpnpRouterPort(qm::asio::any_io_executor ex);

  // Opens the port for a viewer, whatever comes of it, and then sends the
  // viewer on done. The port must be owned by a shared_ptr.
  void open(std::string viewer, Sender<std::string> done) override;
  // Removes the recorded mapping, if any; prints the closed line when the
  // router confirmed. The record is gone either way.
  qm::Task<void> close() override;
  std::optional<std::string> external_address() override;

  // Makes the mapping unless one is held, and prints whether the router
  // opened the port (nothing when one was held).
  qm::Task<void> open_port();
  // The mapping held now, for the settings of a new viewer session (its
  // external address becomes a host candidate on port 18741).
  std::optional<upnp::PortMapping> held();
  // Renews the held mapping every 1,200 s while live_sessions is not 0;
  // never ends.
  qm::Task<void> renew_task(std::shared_ptr<AppState> app);
  // The end of the session that removed the mapping was called off: the
  // mapping the port still holds is made again at the router, and the
  // console handler's copy is put back. Nothing when the handler removed
  // nothing, or when the port holds none (the last viewer left meanwhile).
  // Runs on the port's executor; any thread.
  void put_back_after_cancelled_end();

 private:
  qm::asio::any_io_executor ex_;
  Env env_;
  std::mutex map_;
  std::optional<upnp::PortMapping> mapping_;
};

// The console control handler's copy of the mapping: taken out, leaving none.
std::optional<upnp::PortMapping> take_port_mapping();
// Whether the console control handler holds a copy now.
bool port_mapping_in_slot();
// On close, log-off and shut-down removes the mapping of the slot right on
// the calling thread (at most 3 s). Every event but Ctrl-C is answered as
// handled; Ctrl-C is passed on to the Ctrl-C task's signal.
bool console_ctrl_handler(unsigned event);

}  // namespace public_mode
