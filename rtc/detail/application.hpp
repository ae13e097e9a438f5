#pragma once
// The data-channel part as the peer connection's m=application handler:
// answers the offered section and runs SCTP over the DTLS pipe once it is up.
#include "rtc/peer_connection.hpp"

namespace rtc {

// A peer connection factory whose options name no application hooks gets
// these.
ApplicationHooks sctp_application();

}  // namespace rtc
