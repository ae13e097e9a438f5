#pragma once
// The signalling texts between a session and the website: the strict reader
// of the website's texts and the exact form of the two texts the session
// sends back (its answer and its own candidates).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace peer {

struct SdpMessage {
  std::string sdp;
};

struct CandidateMessage {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct ClientMessage {
  std::string type;
  std::optional<SdpMessage> offer;
  std::optional<CandidateMessage> candidate;
};

// The longest text the reader looks at; no offer comes near it.
inline constexpr std::size_t MAX_SIGNAL_TEXT = 1 << 20;

// One JSON value and nothing after it but white space. Records may be
// objects or arrays of their fields in order; a known key given twice, a
// wrong type or a missing required field makes the text unreadable; unknown
// keys are skipped whatever they hold, at any depth, without recursion.
qm::Result<ClientMessage> read_client_message(std::string_view text);

// {"answer":{"sdp":...,"type":"answer"},"from":"vell","type":"webrtc_answer"}
std::string answer_text(std::string_view sdp);
// {"candidate":{"candidate":...,"sdpMLineIndex":N,"sdpMid":...},"from":"vell","type":"webrtc_ice_candidate"}
std::string candidate_text(std::string_view candidate, std::string_view sdp_mid, std::uint16_t sdp_mline_index);

}  // namespace peer
