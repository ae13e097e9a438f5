#include "rtc/rtcp.hpp"

#include <cmath>

namespace rtc {

namespace {

constexpr std::uint8_t pt_sr = 200, pt_rr = 201, pt_sdes = 202, pt_bye = 203, pt_rtpfb = 205, pt_psfb = 206;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(qm::Bytes& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(qm::Bytes& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v));
}

// Starts a packet; the length is filled in by finish().
std::size_t begin(qm::Bytes& o, std::uint8_t count, std::uint8_t pt) {
  std::size_t at = o.size();
  o.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
  o.push_back(pt);
  put16(o, 0);
  return at;
}
void finish(qm::Bytes& o, std::size_t at) {
  while ((o.size() - at) % 4) o.push_back(0);
  std::size_t words = (o.size() - at) / 4 - 1;
  o[at + 2] = static_cast<std::uint8_t>(words >> 8);
  o[at + 3] = static_cast<std::uint8_t>(words);
}

qm::Result<std::vector<ReportBlock>> blocks(std::span<const std::uint8_t> b, std::size_t count) {
  if (b.size() < count * 24) return qm::fail(qm::ErrorKind::invalid_data, "RTCP report blocks past the end");
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = b.data() + i * 24;
    ReportBlock r;
    r.ssrc = get32(p);
    r.fraction_lost = p[4];
    std::uint32_t lost = static_cast<std::uint32_t>(p[5]) << 16 | static_cast<std::uint32_t>(p[6]) << 8 | p[7];
    r.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
    r.highest_sequence = get32(p + 8);
    r.jitter = get32(p + 12);
    r.last_sr = get32(p + 16);
    r.delay_since_last_sr = get32(p + 20);
    out.push_back(r);
  }
  return out;
}

void put_blocks(qm::Bytes& o, const std::vector<ReportBlock>& rs) {
  for (auto& r : rs) {
    put32(o, r.ssrc);
    o.push_back(r.fraction_lost);
    std::uint32_t lost = static_cast<std::uint32_t>(r.cumulative_lost) & 0xFFFFFF;
    o.push_back(static_cast<std::uint8_t>(lost >> 16));
    o.push_back(static_cast<std::uint8_t>(lost >> 8));
    o.push_back(static_cast<std::uint8_t>(lost));
    put32(o, r.highest_sequence);
    put32(o, r.jitter);
    put32(o, r.last_sr);
    put32(o, r.delay_since_last_sr);
  }
}

qm::Result<RtcpPacket> one(std::uint8_t count, std::uint8_t pt, std::span<const std::uint8_t> body,
                           std::span<const std::uint8_t> whole) {
  auto bad = [](const char* why) { return qm::fail(qm::ErrorKind::invalid_data, why); };
  switch (pt) {
    case pt_sr: {
      if (body.size() < 24) return bad("RTCP SR too short");
      SenderReport sr;
      sr.ssrc = get32(&body[0]);
      sr.ntp = static_cast<std::uint64_t>(get32(&body[4])) << 32 | get32(&body[8]);
      sr.rtp_timestamp = get32(&body[12]);
      sr.packet_count = get32(&body[16]);
      sr.octet_count = get32(&body[20]);
      QM_TRY(sr.reports, blocks(body.subspan(24), count));
      return sr;
    }
    case pt_rr: {
      if (body.size() < 4) return bad("RTCP RR too short");
      ReceiverReport rr;
      rr.ssrc = get32(&body[0]);
      QM_TRY(rr.reports, blocks(body.subspan(4), count));
      return rr;
    }
    case pt_sdes: {
      SourceDescription sd;
      std::size_t i = 0;
      for (std::size_t c = 0; c < count; ++c) {
        if (i + 4 > body.size()) return bad("RTCP SDES chunk past the end");
        SourceDescription::Chunk ch;
        ch.ssrc = get32(&body[i]);
        i += 4;
        while (true) {
          if (i >= body.size()) return bad("RTCP SDES items past the end");
          std::uint8_t type = body[i];
          if (type == 0) {
            ++i;
            while (i % 4) ++i;  // chunks end on a word boundary
            break;
          }
          if (i + 2 > body.size()) return bad("RTCP SDES item past the end");
          std::size_t len = body[i + 1];
          if (i + 2 + len > body.size()) return bad("RTCP SDES item past the end");
          if (type == 1) ch.cname.assign(reinterpret_cast<const char*>(&body[i + 2]), len);
          i += 2 + len;
        }
        sd.chunks.push_back(std::move(ch));
      }
      return sd;
    }
    case pt_bye: {
      if (body.size() < count * 4u) return bad("RTCP BYE past the end");
      Goodbye b;
      for (std::size_t c = 0; c < count; ++c) b.ssrcs.push_back(get32(&body[c * 4]));
      return b;
    }
    case pt_rtpfb:
    case pt_psfb: {
      if (body.size() < 8) return bad("RTCP feedback too short");
      std::uint32_t sender = get32(&body[0]);
      std::uint32_t media = get32(&body[4]);
      auto fci = body.subspan(8);
      if (pt == pt_rtpfb && count == 1) {
        if (fci.size() % 4) return bad("RTCP NACK entries are not whole");
        Nack n{sender, media, {}};
        for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
          std::uint16_t pid = get16(&fci[i]);
          std::uint16_t blp = get16(&fci[i + 2]);
          n.lost.push_back(pid);
          for (int b = 0; b < 16; ++b)
            if (blp & (1u << b)) n.lost.push_back(static_cast<std::uint16_t>(pid + b + 1));
        }
        return n;
      }
      if (pt == pt_rtpfb && count == 15) return TransportFeedback{sender, media, qm::Bytes(fci.begin(), fci.end())};
      if (pt == pt_psfb && count == 1) return PictureLossIndication{sender, media};
      if (pt == pt_psfb && count == 4) {
        if (fci.size() % 8) return bad("RTCP FIR entries are not whole");
        FullIntraRequest f{sender, {}};
        for (std::size_t i = 0; i + 8 <= fci.size(); i += 8) f.entries.push_back({get32(&fci[i]), fci[i + 4]});
        return f;
      }
      if (pt == pt_psfb && count == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' &&
          fci[3] == 'B') {
        std::size_t n = fci[4];
        if (fci.size() < 8 + n * 4) return bad("RTCP REMB SSRC list past the end");
        std::uint32_t exp = fci[5] >> 2;
        std::uint32_t mantissa = static_cast<std::uint32_t>(fci[5] & 3) << 16 | static_cast<std::uint32_t>(fci[6]) << 8 | fci[7];
        ReceiverEstimatedMaxBitrate r;
        r.sender_ssrc = sender;
        r.bitrate = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp));
        for (std::size_t i = 0; i < n; ++i) r.ssrcs.push_back(get32(&fci[8 + i * 4]));
        return r;
      }
      break;
    }
    default: break;
  }
  return OtherRtcp{pt, count, qm::Bytes(whole.begin(), whole.end())};
}

}  // namespace

bool looks_like_rtcp(std::span<const std::uint8_t> p) { return p.size() >= 4 && p[1] >= 192 && p[1] <= 223; }

qm::Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> c) {
  std::vector<RtcpPacket> out;
  std::size_t i = 0;
  if (c.size() < 4) return qm::fail(qm::ErrorKind::invalid_data, "RTCP packet too short");
  while (i < c.size()) {
    if (i + 4 > c.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTCP header past the end");
    if ((c[i] >> 6) != 2) return qm::fail(qm::ErrorKind::invalid_data, "RTCP version is not 2");
    bool pad = c[i] & 0x20;
    std::uint8_t count = c[i] & 0x1f;
    std::uint8_t pt = c[i + 1];
    std::size_t len = (static_cast<std::size_t>(get16(&c[i + 2])) + 1) * 4;
    if (i + len > c.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTCP packet past the end");
    auto whole = c.subspan(i, len);
    auto body = whole.subspan(4);
    if (pad) {
      std::size_t n = whole.back();
      if (n == 0 || n > body.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTCP padding past the start");
      body = body.first(body.size() - n);
    }
    QM_TRY(auto p, one(count, pt, body, whole));
    out.push_back(std::move(p));
    i += len;
  }
  return out;
}

std::vector<std::uint32_t> rtcp_targets(const RtcpPacket& p) {
  std::vector<std::uint32_t> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
          for (auto& b : v.reports) out.push_back(b.ssrc);
        } else if constexpr (std::is_same_v<T, Nack> || std::is_same_v<T, PictureLossIndication> ||
                             std::is_same_v<T, TransportFeedback>) {
          out.push_back(v.media_ssrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          for (auto& e : v.entries) out.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaxBitrate>) {
          out = v.ssrcs;
        }
      },
      p);
  return out;
}

void write_sender_report(qm::Bytes& o, const SenderReport& sr) {
  auto at = begin(o, static_cast<std::uint8_t>(sr.reports.size()), pt_sr);
  put32(o, sr.ssrc);
  put32(o, static_cast<std::uint32_t>(sr.ntp >> 32));
  put32(o, static_cast<std::uint32_t>(sr.ntp));
  put32(o, sr.rtp_timestamp);
  put32(o, sr.packet_count);
  put32(o, sr.octet_count);
  put_blocks(o, sr.reports);
  finish(o, at);
}

void write_receiver_report(qm::Bytes& o, const ReceiverReport& rr) {
  auto at = begin(o, static_cast<std::uint8_t>(rr.reports.size()), pt_rr);
  put32(o, rr.ssrc);
  put_blocks(o, rr.reports);
  finish(o, at);
}

void write_sdes_cname(qm::Bytes& o, std::uint32_t ssrc, std::string_view cname) {
  auto at = begin(o, 1, pt_sdes);
  put32(o, ssrc);
  std::size_t n = std::min<std::size_t>(cname.size(), 255);
  o.push_back(1);
  o.push_back(static_cast<std::uint8_t>(n));
  o.insert(o.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(n));
  o.push_back(0);  // end of items; finish() pads to the word
  finish(o, at);
}

void write_goodbye(qm::Bytes& o, const std::vector<std::uint32_t>& ssrcs) {
  auto at = begin(o, static_cast<std::uint8_t>(ssrcs.size()), pt_bye);
  for (auto s : ssrcs) put32(o, s);
  finish(o, at);
}

void write_nack(qm::Bytes& o, const Nack& n) {
  auto at = begin(o, 1, pt_rtpfb);
  put32(o, n.sender_ssrc);
  put32(o, n.media_ssrc);
  std::size_t i = 0;
  while (i < n.lost.size()) {
    std::uint16_t pid = n.lost[i++];
    std::uint16_t blp = 0;
    while (i < n.lost.size()) {
      std::uint16_t d = static_cast<std::uint16_t>(n.lost[i] - pid);
      if (d == 0 || d > 16) break;
      blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
      ++i;
    }
    put16(o, pid);
    put16(o, blp);
  }
  finish(o, at);
}

void write_pli(qm::Bytes& o, const PictureLossIndication& p) {
  auto at = begin(o, 1, pt_psfb);
  put32(o, p.sender_ssrc);
  put32(o, p.media_ssrc);
  finish(o, at);
}

void write_fir(qm::Bytes& o, const FullIntraRequest& f) {
  auto at = begin(o, 4, pt_psfb);
  put32(o, f.sender_ssrc);
  put32(o, 0);
  for (auto& e : f.entries) {
    put32(o, e.ssrc);
    o.push_back(e.sequence);
    o.push_back(0);
    o.push_back(0);
    o.push_back(0);
  }
  finish(o, at);
}

void write_remb(qm::Bytes& o, const ReceiverEstimatedMaxBitrate& r) {
  auto at = begin(o, 15, pt_psfb);
  put32(o, r.sender_ssrc);
  put32(o, 0);
  o.insert(o.end(), {'R', 'E', 'M', 'B'});
  o.push_back(static_cast<std::uint8_t>(r.ssrcs.size()));
  std::uint64_t br = r.bitrate <= 0 ? 0 : static_cast<std::uint64_t>(r.bitrate);
  std::uint32_t exp = 0;
  while (br > 0x3FFFF) br >>= 1, ++exp;
  o.push_back(static_cast<std::uint8_t>(exp << 2 | (br >> 16)));
  o.push_back(static_cast<std::uint8_t>(br >> 8));
  o.push_back(static_cast<std::uint8_t>(br));
  for (auto s : r.ssrcs) put32(o, s);
  finish(o, at);
}

}  // namespace rtc
