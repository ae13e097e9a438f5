#pragma once
// What the layer negotiates: the codecs a peer connection may send, the RTP
// header extensions it understands, and the RTCP behaviour switched on for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rtc {

enum class MediaKind : std::uint8_t { audio, video };

std::string_view kind_name(MediaKind k);

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct CodecCapability {
  std::string mime_type;  // "video/H264", "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
};

struct CodecParameters {
  CodecCapability capability;
  std::uint8_t payload_type = 0;
  std::string stats_id;
};

// Header extensions this layer knows how to write or read.
namespace ext {
inline constexpr std::string_view abs_send_time = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view sdes_mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
// Bounds the receiver's playout delay: a remote screen is worth more now than
// smooth, and a browser's jitter estimate grows with the gap between a key
// frame and the small repeats of a still screen, to half a second.
inline constexpr std::string_view playout_delay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view transport_cc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
}  // namespace ext

struct HeaderExtension {
  MediaKind kind;
  std::string uri;
};

class CodecSet {
 public:
  // Only H.264 (packetization mode 1) and Opus can be sent by this layer, so
  // anything else is refused here rather than failing later in the answer.
  qm::Result<void> register_codec(MediaKind kind, CodecParameters params);
  qm::Result<void> register_header_extension(MediaKind kind, std::string uri);

  const std::vector<CodecParameters>& codecs(MediaKind kind) const {
    return kind == MediaKind::audio ? audio_ : video_;
  }
  std::vector<CodecParameters>& codecs(MediaKind kind) { return kind == MediaKind::audio ? audio_ : video_; }
  const std::vector<HeaderExtension>& header_extensions() const { return exts_; }
  bool has_extension(MediaKind kind, std::string_view uri) const;

 private:
  std::vector<CodecParameters> video_;
  std::vector<CodecParameters> audio_;
  std::vector<HeaderExtension> exts_;
};

// Which RTP/RTCP handlers run. The defaults give NACK generation for received
// streams and retransmission on the viewer's NACK, receiver and sender
// reports, and transport-wide feedback for received streams.
struct HandlerSet {
  bool nack_generator = false;
  bool nack_responder = false;
  bool receiver_reports = false;
  bool sender_reports = false;
  bool twcc_feedback = false;
  std::size_t nack_history = 1024;  // packets kept per outgoing SSRC

  // Switches every default handler on and adds what they negotiate to the
  // codecs already registered: nack, nack pli and transport-cc to video,
  // transport-cc to audio, and the transport-wide sequence extension.
  qm::Result<void> register_defaults(CodecSet& codecs);
};

bool mime_is(std::string_view mime, std::string_view want);  // case-insensitive

}  // namespace rtc
