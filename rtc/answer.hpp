#pragma once
// Turning a remote offer into our answer: which sections are taken, with which
// payload type, extensions and feedback, which local track each carries, and
// the answer text itself. Pure, so the rules can be checked without a network.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/sdp.hpp"
#include "base/result.hpp"

namespace rtc {

struct LocalTrackInfo {
  MediaKind kind = MediaKind::video;
  std::string track_id;
  std::string stream_id;
  std::uint32_t ssrc = 0;
};

// What the data-channel part puts into the answer for an offered
// m=application section.
struct ApplicationAnswer {
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 256 * 1024;
};

// Decides on an offered m=application section; an error rejects it. When no
// answerer is installed the section is rejected (port 0).
using ApplicationAnswerer = std::function<qm::Result<ApplicationAnswer>(const sdp::Media&)>;

struct AnswerOptions {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..."
  std::string cname;
  std::uint64_t session_id = 1;
  std::vector<LocalTrackInfo> tracks;  // in the order they were added
  ApplicationAnswerer application;
  // The transport-wide sequence extension is negotiated when registered but
  // never written on packets: a browser then keeps estimating on its own side
  // and sending REMB (with abs-send-time it reports about twice as often).
  bool accept_transport_cc_extension = true;
};

struct MediaPlan {
  std::size_t index = 0;
  std::string kind;
  std::string mid;
  bool accepted = false;
  std::string reject_reason;
  // RTP sections
  int payload_type = -1;
  CodecParameters codec;
  std::vector<RtcpFeedback> feedback;
  std::vector<sdp::Extmap> extmaps;
  std::optional<std::size_t> track;  // index into AnswerOptions::tracks
  sdp::Direction direction = sdp::Direction::inactive;
  bool rtcp_rsize = false;
  // application sections
  std::optional<ApplicationAnswer> application;
};

struct AnswerPlan {
  std::vector<MediaPlan> media;
  std::vector<std::string> bundle;  // accepted mids, offer order
  sdp::Setup setup = sdp::Setup::active;  // our DTLS role, as written in the answer
  std::string remote_ufrag;
  std::string remote_pwd;
  std::vector<sdp::Fingerprint> remote_fingerprints;
  std::vector<std::string> remote_candidates;  // of the first accepted section

  std::optional<std::size_t> first_accepted() const;
};

qm::Result<AnswerPlan> plan_answer(const sdp::Session& offer, const CodecSet& codecs, const AnswerOptions& opts);

// The answer text; `candidates` are candidate attribute values ("1 1 udp ...")
// written into the first accepted section, and `gathering_done` adds
// a=end-of-candidates after them.
std::string write_answer(const sdp::Session& offer, const AnswerPlan& plan, const AnswerOptions& opts,
                         const std::vector<std::string>& candidates = {}, bool gathering_done = false);

// Constrained-baseline H.264 in packetization mode 1: the only form sent.
bool h264_fmtp_matches(std::string_view offered, std::string_view registered);

}  // namespace rtc
