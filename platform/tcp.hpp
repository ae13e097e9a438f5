#pragma once
// Blocking TCP sockets with time limits, for a worker thread that runs one
// exchange start to end (the OpenH264 download).
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::tcp {

using Socket = std::intptr_t;  // -1: none
struct Address {
  std::vector<std::uint8_t> raw;  // a sockaddr
};

// All addresses of the host with this port, in the resolver's order; the
// error is the system's text.
qm::Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port);
// Connects within `ms` milliseconds; "connection timed out" when the time
// runs out, else the system's text.
qm::Result<Socket> connect(const Address& a, std::uint32_t ms);
// Receive and send time-outs on a blocking socket (failures ignored).
void set_timeouts(Socket s, std::uint32_t recv_ms, std::uint32_t send_ms);
// Data (or the peer's close) can be read within `ms` milliseconds.
bool wait_readable(Socket s, std::uint32_t ms);
void close(Socket s);
// The last socket call on this thread was interrupted by a signal.
bool last_call_interrupted();
// The last socket call on this thread ran into its receive or send time-out.
bool last_call_timed_out();

}  // namespace platform::tcp
