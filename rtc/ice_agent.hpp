#pragma once
// The IceTransport of real peer connections: the host's own ICE agent.
#include "rtc/ice_transport.hpp"
#include "src/base/clock.hpp"

namespace rtc {

struct IceAgentOptions {
  qm::Clock* clock = nullptr;  // default: the real clock
};

// Checks the server list as a new peer connection needs it (every URL
// parses; TURN entries carry a user name and a password credential) and
// makes the agent on first use, once per peer connection.
IceTransportFactory ice_agent_factory(IceAgentOptions opts = {});

}  // namespace rtc
