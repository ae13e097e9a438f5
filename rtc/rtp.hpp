#pragma once
// RTP packets (RFC 3550) with one-byte header extensions (RFC 8285), and the
// payload formats this layer sends: H.264 in packetization mode 1 (RFC 6184)
// and Opus (RFC 7587, one packet per sample).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace rtc {

// Payload budget for one RTP packet: keeps a protected packet with its
// extensions under about 1,200 bytes, which passes every common path and a
// TURN channel without fragmenting.
inline constexpr std::size_t default_max_payload = 1160;

struct RtpExtension {
  std::uint8_t id = 0;  // 1..14
  std::vector<std::uint8_t> data;  // 1..16 bytes
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<RtpExtension> extensions;
};

// Appends header (and extension block) to `out`.
void write_rtp_header(qm::Bytes& out, const RtpHeader& h);

struct RtpView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;
};
qm::Result<RtpView> parse_rtp(std::span<const std::uint8_t> packet);

struct Payload {
  qm::Bytes data;
  bool marker = false;
};

// Splits an Annex-B byte stream at its 3- and 4-byte start codes; empty NAL
// units are skipped. Bytes before the first start code count as a NAL unit,
// so a stream without start codes is taken whole.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> stream);

// Takes an access unit's payloads one at a time, in pieces, so a sender can
// build each packet in place instead of holding a copy of every payload.
class PayloadWriter {
 public:
  virtual ~PayloadWriter() = default;
  // A payload of `size` bytes starts; `marker` on the access unit's last.
  virtual void begin(std::size_t size, bool marker) = 0;
  // The next bytes of the payload begun; they add up to its size.
  virtual void put(std::span<const std::uint8_t> bytes) = 0;
};

// One access unit into RTP payloads: single-NAL packets, FU-A fragments for
// NAL units over `max_payload`, and a run of SPS/PPS units aggregated into one
// STAP-A. The last payload has the marker.
void packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t max_payload, PayloadWriter& out);
std::vector<Payload> packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t max_payload = default_max_payload);

// Receiver side of the same format, for tests and tooling: collects payloads
// of one timestamp and gives the Annex-B access unit at the marker.
class H264Depacketizer {
 public:
  // Gives the access unit when `marker` closes it; an error for a malformed
  // payload (the partial unit is dropped).
  qm::Result<std::optional<qm::Bytes>> push(std::span<const std::uint8_t> payload, bool marker);

 private:
  qm::Bytes au_;
  bool in_fu_ = false;
};

// Seconds in 6.18 fixed point, the abs-send-time header extension's form.
std::uint32_t abs_send_time_24(std::uint64_t ntp);

// NTP time (RFC 5905 64-bit form) of a system-clock instant.
std::uint64_t ntp_time(std::int64_t unix_ns);

}  // namespace rtc
