#pragma once
// What a viewer session takes from around it: the clock, the two output
// streams and the maker of its peer connection. One process-wide record;
// tests swap parts of it for recorders, a ManualClock and a fake peer.
#include <functional>
#include <string_view>

#include "base/clock.hpp"
#include "src/session/peer.hpp"

namespace peer {

struct SessionEnv {
  qm::Clock* clock = &qm::real_clock();
  std::function<void(std::string_view)> err_line;  // standard error
  std::function<void(std::string_view)> out_line;  // standard output
  PeerMaker make_peer;                             // default: the WebRTC layer over the host's ICE agent
  SessionEnv();
};

SessionEnv& session_env();

}  // namespace peer
