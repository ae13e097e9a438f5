#pragma once
// The peer-state handler's work: the state code and wake notices the event
// loop follows, and the watch on a viewer whose live view keeps dropping
// (three drops within 20 s switch the process to software video once).
#include <atomic>
#include <cstdint>

#include "base/clock.hpp"
#include "rtc/peer_connection.hpp"
#include "src/session/notice.hpp"

namespace peer {

// Shared between the state handler and the session's event loop.
struct PeerStateShared {
  std::atomic<std::uint8_t> state_code{0};  // 1 connected, 2 disconnected, 3 failed, 4 closed, 0 other
  std::atomic<bool> was_connected{false};
  Notice state_notice;
  Notice drop_notice;
};

std::uint8_t state_code_of(rtc::PeerConnectionState s);

void on_peer_state(PeerStateShared& shared, Notice& connected_notice, std::atomic<bool>& keyframe,
                   std::uint64_t session, rtc::PeerConnectionState s, qm::Clock& clock);

// Turns software video on; true only for the call that changed it.
bool switch_to_software_video();

// Connects the encoders' upward reports: their last problem, and the
// clearing of the viewers' key-frame requests and of the drop times.
void connect_encoder_reports();

}  // namespace peer
