#pragma once
// The codec set as the viewer session registers it, and the tracks it makes.
#include "rtc/codec.hpp"

namespace rtc_test {

inline rtc::CodecCapability h264_capability() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}
inline rtc::CodecCapability opus_capability() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

inline rtc::CodecSet session_codecs(rtc::HandlerSet* handlers_out = nullptr) {
  rtc::CodecSet c;
  auto v = h264_capability();
  v.rtcp_feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  (void)c.register_codec(rtc::MediaKind::video, {v, 109, ""});
  (void)c.register_codec(rtc::MediaKind::audio, {opus_capability(), 111, ""});
  rtc::HandlerSet h;
  (void)h.register_defaults(c);
  if (handlers_out) *handlers_out = h;
  return c;
}

}  // namespace rtc_test
