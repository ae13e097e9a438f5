#pragma once
// The website link loop: connect (IPv4 first, IPv6 as the fallback), TLS and
// the WebSocket upgrade with up to three redirects, the link itself, and the
// pacing of reconnection, for the rest of the process's life.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "src/site/connect.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/site/ws.hpp"

namespace public_mode {

struct AppState;

using Span = std::chrono::nanoseconds;

// 2 x d, at least `lo` and at most `hi` (an overflow gives `hi`).
Span doubled_within(Span d, Span lo, Span hi);
// The short back-off's wait: the back-off plus up to a quarter of it taken
// from the wall clock's nanoseconds, never more than 10 s.
std::chrono::milliseconds short_wait(Span backoff, std::int64_t wall_ns);

// Where an upgrade request goes: the WebSocket URL made from the website
// address and the path, taken apart.
struct WsTarget {
  bool tls = true;
  std::string authority;  // the Host header: host, and ":port" when the address names one
  std::string host;       // the TLS server name
  std::string target;     // the request target
};
qm::Result<WsTarget> ws_target(std::string_view site, std::string_view path);

// A "location" value the loop may follow: visible ASCII and tabs only.
bool usable_location(std::string_view v);

// One upgrade request on a new TCP connection.
struct DialRequest {
  std::string host;
  std::uint16_t port = 0;
  bool v6 = false;
  WsTarget ws;
  // The attempt's clock and time limit: TCP connect, TLS and upgrade.
  qm::Clock* clock = &qm::real_clock();
  Span limit = std::chrono::seconds(30);
};
struct DialResult {
  ConnectKind connect = ConnectKind::failed;
  qm::Error error;                     // when the connect failed
  std::unique_ptr<WsConn> ws;          // when upgraded
  std::optional<UpgradeError> upgrade; // when connected but TLS or the upgrade failed
};
using Dialer = std::function<qm::Task<DialResult>(DialRequest)>;

// The real one: connect_tcp, TLS with the built-in anchors, the upgrade; all
// of it within the request's time limit.
qm::Task<DialResult> dial_website(DialRequest r);

enum class AttemptEnd { upgraded, no_address, refused, failed };
struct AttemptResult {
  AttemptEnd end = AttemptEnd::failed;
  std::unique_ptr<WsConn> ws;
  qm::Error error;
};
// One attempt over one address family, redirects followed.
qm::Task<AttemptResult> link_attempt(std::string site, bool v6, const Dialer& dial);

using LinkRunner = std::function<qm::Task<LinkOutcome>(std::unique_ptr<WsConn>, std::shared_ptr<AppState>, Saved)>;

struct LinkLoopOptions {
  NeighboursPtr nb;  // what the link takes from around it
  Dialer dial;       // empty: dial_website with the clock and attempt_limit below
  LinkRunner run;    // empty: run_link with the neighbours above
  bool ctrl_c = true;  // start the Ctrl-C task
  // Deadline of one connection attempt: TCP connect, TLS and upgrade.
  Span attempt_limit = std::chrono::seconds(30);
  // Told the length of every wait between two connection cycles.
  std::function<void(Span)> waiting;
};

// Announces the page, starts the Ctrl-C task and runs for ever; returns
// only the error of a failed sign-in wait.
qm::Task<qm::Result<void>> run_link_loop(std::shared_ptr<AppState> app, LinkLoopOptions o = {});

// Switches to the next linked account after the website kept rejecting the
// current one; true when another account became current.
bool drop_current_account(AppState& app);

// Waits for Ctrl-C, closes the router port and ends the process with code 0.
qm::Task<void> ctrl_c_task(std::shared_ptr<AppState> app, NeighboursPtr nb);

}  // namespace public_mode
