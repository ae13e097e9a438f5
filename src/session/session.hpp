#pragma once
// One viewer session: from the website's engage to the teardown. The link
// hands it a ViewerSessionArgs block; the session builds its peer
// connection, waits at most 20 s for the viewer's offer, answers through the
// website, keeps relay candidates back while a direct path may come up,
// writes the shared picture to its picture track, and ends in order.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rtc/peer_connection.hpp"
#include "src/session_link/session_entry.hpp"
#include "src/session/candidates.hpp"
#include "src/session/peer.hpp"
#include "src/session/signals.hpp"

namespace peer {

using public_mode::ViewerSessionArgs;

// The whole session; every end but a failure of the set-up or the answer is
// success.
qm::Task<qm::Result<void>> run_session(ViewerSessionArgs args);

// The task body the link starts: runs the session and prints its failure.
qm::Task<void> session_task(ViewerSessionArgs args);

// What the link starts for each admitted viewer.
std::shared_ptr<public_mode::SessionStarter> session_starter();

// The four tracks of every session, in the order they are made.
struct SessionTracks {
  std::shared_ptr<rtc::SampleTrack> picture, sound, monitor, window;
  static SessionTracks make();
};

struct VideoSenders {
  std::shared_ptr<rtc::RtpSender> picture;
  std::optional<std::shared_ptr<rtc::RtpSender>> monitor, window;
};

// Adds the tracks, applies the offer, answers, reports the feedback both
// sides named and sends the answer (relay lines removed) to the website.
qm::Task<qm::Result<VideoSenders>> answer_offer(std::string offer, Peer& pc, const SessionTracks& tracks,
                                                LocalSignals& out);

// Hands one viewer candidate to the peer connection; failures are dropped.
qm::Task<void> add_viewer_candidate(Peer& pc, CandidateMessage c);

// Sends the held candidates of both sides on, once.
qm::Task<void> release_relay(RelayHold& h, Peer& pc, LocalSignals& out);

void send_local_candidate(LocalSignals& out, const std::string& line,
                          const std::string& sdp_mid, std::uint16_t sdp_mline_index);

// The ICE server list: the STUN entry, then the website's relay servers
// when relay is allowed and one of them has a URL.
std::vector<rtc::IceServer> ice_server_list(const ViewerSessionArgs& a, bool& relay_in_use);

}  // namespace peer
