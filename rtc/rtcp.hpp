#pragma once
// RTCP (RFC 3550 reports, RFC 4585 feedback, RFC 5104 FIR, the REMB
// application-layer feedback): reading compound packets into values, and
// writing the packets this layer sends.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace rtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
};

struct SourceDescription {
  struct Chunk {
    std::uint32_t ssrc = 0;
    std::string cname;
  };
  std::vector<Chunk> chunks;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;
};

// Generic NACK, with every PID+BLP entry expanded to the lost sequence numbers.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
};

struct ReceiverEstimatedMaxBitrate {
  std::uint32_t sender_ssrc = 0;
  double bitrate = 0;  // bit/s
  std::vector<std::uint32_t> ssrcs;
};

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  qm::Bytes fci;  // kept as sent
};

struct OtherRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // RC / FMT field
  qm::Bytes raw;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack, PictureLossIndication,
                                FullIntraRequest, ReceiverEstimatedMaxBitrate, TransportFeedback, OtherRtcp>;

// Reads a compound packet; fails on a malformed one as a whole.
qm::Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> compound);

// The media SSRCs a packet is about, for routing to senders.
std::vector<std::uint32_t> rtcp_targets(const RtcpPacket& p);

void write_sender_report(qm::Bytes& out, const SenderReport& sr);
void write_receiver_report(qm::Bytes& out, const ReceiverReport& rr);
void write_sdes_cname(qm::Bytes& out, std::uint32_t ssrc, std::string_view cname);
void write_goodbye(qm::Bytes& out, const std::vector<std::uint32_t>& ssrcs);
void write_nack(qm::Bytes& out, const Nack& n);
void write_pli(qm::Bytes& out, const PictureLossIndication& p);
void write_fir(qm::Bytes& out, const FullIntraRequest& f);
void write_remb(qm::Bytes& out, const ReceiverEstimatedMaxBitrate& r);

// Quick test for the packet types of RFC 5761 (RTP and RTCP on one port).
bool looks_like_rtcp(std::span<const std::uint8_t> packet);

}  // namespace rtc
