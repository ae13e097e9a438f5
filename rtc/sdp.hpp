#pragma once
// Session descriptions: the reader for a remote offer and the pieces the
// answer writer needs. Only what WebRTC uses is modelled; every attribute is
// kept in order as well, so nothing the reader does not know is lost.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace rtc::sdp {

enum class Direction : std::uint8_t { sendrecv, sendonly, recvonly, inactive };
enum class Setup : std::uint8_t { none, actpass, active, passive };

std::string_view direction_name(Direction d);
std::string_view setup_name(Setup s);

struct Rtpmap {
  std::string encoding;  // as written, e.g. "H264", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 when not given
};

struct Feedback {
  std::string type;
  std::string parameter;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string value;      // "AB:CD:..." as written
};

struct SsrcAttr {
  std::uint32_t ssrc = 0;
  std::string attribute;
  std::string value;
};

struct Media {
  std::string kind;  // "audio", "video", "application", ...
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::optional<Direction> direction;  // absent means sendrecv
  std::map<int, Rtpmap> rtpmap;
  std::map<int, std::string> fmtp;
  std::map<int, std::vector<Feedback>> rtcp_fb;  // "*" entries are copied to every format
  std::vector<Extmap> extmaps;
  std::string ice_ufrag, ice_pwd;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::none;
  std::vector<std::string> candidates;  // values after "a=candidate:"
  bool end_of_candidates = false;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> msid;
  std::vector<SsrcAttr> ssrcs;
  std::vector<std::pair<std::string, std::string>> attributes;  // every a= line, in order

  Direction effective_direction() const { return direction.value_or(Direction::sendrecv); }
  // The payload types listed on the m= line, as numbers, each once (non-numeric ones skipped).
  std::vector<int> payload_types() const;
  const std::vector<Feedback>& feedback(int pt) const;
  std::optional<int> extmap_id(std::string_view uri) const;
};

struct Session {
  std::string origin;
  std::vector<std::vector<std::string>> groups;  // each: semantics, then mids
  std::string ice_ufrag, ice_pwd;
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::none;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Media> media;

  // The mids of the first BUNDLE group, or empty.
  std::vector<std::string> bundle() const;
  // Media-level values win over session-level ones.
  std::string ufrag_of(const Media& m) const { return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag; }
  std::string pwd_of(const Media& m) const { return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd; }
  const std::vector<Fingerprint>& fingerprints_of(const Media& m) const {
    return m.fingerprints.empty() ? fingerprints : m.fingerprints;
  }
  Setup setup_of(const Media& m) const { return m.setup == Setup::none ? setup : m.setup; }
};

// Reads a description; LF or CRLF line ends. Refuses texts over 512 KiB or
// 16384 lines, more than 64 media sections, more than 256 formats on an m=
// line and more than 32 distinct feedback entries for a payload type; a
// feedback given twice is kept once.
qm::Result<Session> parse(std::string_view text);

// "key=value;key2=value2" into pairs, keys lower-cased.
std::map<std::string, std::string> fmtp_params(std::string_view fmtp);

}  // namespace rtc::sdp
