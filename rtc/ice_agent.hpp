#pragma once
// The IceTransport of real peer connections: the host's own ICE agent.
#include "ice/candidate.hpp"
#include "ice/turns.hpp"
#include "rtc/ice_transport.hpp"
#include "base/clock.hpp"

namespace rtc {

struct IceAgentOptions {
  qm::Clock* clock = nullptr;  // default: the real clock
  // How relays are reached over TLS ("turns" servers); none without it.
  std::shared_ptr<const ice::turns::RelayTls> relay_tls;
};

// Checks the server list as a new peer connection needs it (every URL
// parses; TURN entries carry a user name and a password credential) and
// makes the agent on first use, once per peer connection.
IceTransportFactory ice_agent_factory(IceAgentOptions opts = {});

// The agent's candidate for a record this layer reported, made by the
// agent's own constructors; fails for a record they refuse.
qm::Result<ice::CandidatePtr> agent_candidate(const CandidateRecord& r);

}  // namespace rtc
