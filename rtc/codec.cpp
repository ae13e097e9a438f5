#include "rtc/codec.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace rtc {

std::string_view kind_name(MediaKind k) { return k == MediaKind::audio ? "audio" : "video"; }

bool mime_is(std::string_view mime, std::string_view want) { return qm::ascii_lower(mime) == qm::ascii_lower(want); }

qm::Result<void> CodecSet::register_codec(MediaKind kind, CodecParameters p) {
  const auto& c = p.capability;
  if (kind == MediaKind::video) {
    if (!mime_is(c.mime_type, "video/H264")) return qm::fail("codec not supported for sending: " + c.mime_type);
    if (c.clock_rate != 90000) return qm::fail("H264 needs a clock rate of 90000");
    if (c.sdp_fmtp_line.find("packetization-mode=1") == std::string::npos)
      return qm::fail("H264 is sent with packetization-mode=1 only");
  } else {
    if (!mime_is(c.mime_type, "audio/opus")) return qm::fail("codec not supported for sending: " + c.mime_type);
    if (c.clock_rate != 48000 || c.channels != 2) return qm::fail("opus needs 48000 Hz and 2 channels");
  }
  if (p.payload_type < 96 || p.payload_type > 127) return qm::fail("payload type must be dynamic (96-127)");
  for (auto k : {MediaKind::audio, MediaKind::video})
    for (auto& e : codecs(k))
      if (e.payload_type == p.payload_type) return qm::fail("payload type already registered");
  codecs(kind).push_back(std::move(p));
  return qm::ok();
}

qm::Result<void> CodecSet::register_header_extension(MediaKind kind, std::string uri) {
  if (uri.empty()) return qm::fail("empty header extension URI");
  if (!has_extension(kind, uri)) exts_.push_back({kind, std::move(uri)});
  return qm::ok();
}

bool CodecSet::has_extension(MediaKind kind, std::string_view uri) const {
  return std::any_of(exts_.begin(), exts_.end(), [&](const HeaderExtension& e) { return e.kind == kind && e.uri == uri; });
}

qm::Result<void> HandlerSet::register_defaults(CodecSet& codecs) {
  nack_generator = nack_responder = receiver_reports = sender_reports = twcc_feedback = true;
  for (auto& c : codecs.codecs(MediaKind::video)) {
    c.capability.rtcp_feedback.push_back({"nack", ""});
    c.capability.rtcp_feedback.push_back({"nack", "pli"});
    c.capability.rtcp_feedback.push_back({"transport-cc", ""});
  }
  for (auto& c : codecs.codecs(MediaKind::audio)) c.capability.rtcp_feedback.push_back({"transport-cc", ""});
  QM_TRY_VOID(codecs.register_header_extension(MediaKind::audio, std::string(ext::transport_cc)));
  QM_TRY_VOID(codecs.register_header_extension(MediaKind::video, std::string(ext::transport_cc)));
  return qm::ok();
}

}  // namespace rtc
