#pragma once
// The session's view of its WebRTC peer connection: the calls it makes and
// the four handler slots it fills. The real one is the WebRTC layer over the
// host's own ICE agent; tests put a scripted peer in its place.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "rtc/codec.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/track.hpp"
#include "src/session/session_code.hpp"

namespace rtc {
class DataChannel;
}

namespace peer {

class Peer {
 public:
  virtual ~Peer() = default;
  virtual void on_local_candidate(std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> h) = 0;
  virtual void on_selected_pair(std::function<qm::Task<void>(rtc::CandidatePairRecord)> h) = 0;
  virtual void on_data_channel(std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> h) = 0;
  virtual void on_state(std::function<qm::Task<void>(rtc::PeerConnectionState)> h) = 0;

  // The sender, or none for a peer that has no real senders (tests).
  virtual qm::Result<std::shared_ptr<rtc::RtpSender>> add_track(std::shared_ptr<rtc::SampleTrack> t) = 0;
  // Reads the offer (fails when it does not parse) and sets it.
  virtual qm::Task<qm::Result<void>> set_remote_offer(std::string sdp) = 0;
  virtual qm::Task<qm::Result<std::string>> create_answer() = 0;
  virtual qm::Task<qm::Result<void>> set_local_answer(std::string sdp) = 0;
  virtual std::optional<std::string> local_sdp() const = 0;
  virtual qm::Task<qm::Result<void>> add_ice_candidate(rtc::IceCandidateInit c) = 0;
  virtual rtc::PeerConnectionState connection_state() const = 0;
  virtual qm::Task<std::optional<rtc::CandidatePairRecord>> selected_pair() = 0;
  virtual std::vector<conninfo::Fingerprint> local_fingerprints() const = 0;
  virtual qm::Task<qm::Bytes> remote_certificate() = 0;
  virtual qm::Task<qm::Result<void>> close() = 0;
};

// What the set-up hands to the maker: the codec set, the handler set and
// the transport settings it built, and the ICE server list.
struct PeerPlan {
  rtc::CodecSet codecs;
  rtc::HandlerSet handlers;
  rtc::TransportSettings settings;
  rtc::Configuration config;
};
using PeerMaker = std::function<qm::Result<std::shared_ptr<Peer>>(const PeerPlan&, qm::asio::any_io_executor)>;

// The WebRTC layer's peer connection over the host's own ICE agent.
PeerMaker rtc_peer_maker();
std::shared_ptr<Peer> wrap_peer_connection(std::shared_ptr<rtc::PeerConnection> pc);

// The codec registrations of every session: H.264 (109) and Opus (111).
rtc::CodecParameters h264_registration();
rtc::CodecParameters opus_registration();
// The capability of a local track of that kind (no feedback).
rtc::CodecCapability track_capability(rtc::MediaKind kind);

// "(local) udp host 1.2.3.4:5 <-> (remote) ..." for the path report.
std::string pair_description(const rtc::CandidatePairRecord& p);

}  // namespace peer
