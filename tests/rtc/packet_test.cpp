#include <gtest/gtest.h>

#include <random>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/srtp.hpp"

using namespace rtc;

namespace {

qm::Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t seed) {
  qm::Bytes n(size);
  n[0] = header;
  std::mt19937 g(seed);
  for (std::size_t i = 1; i < size; ++i) {
    n[i] = static_cast<std::uint8_t>(g());
    // Keep the body free of start codes, as an encoder's emulation prevention does.
    if (i >= 2 && n[i - 2] == 0 && n[i - 1] == 0 && n[i] <= 3) n[i] = 4;
  }
  return n;
}

qm::Bytes annexb(const std::vector<qm::Bytes>& nals, bool four = true) {
  qm::Bytes s;
  for (auto& n : nals) {
    if (four) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), n.begin(), n.end());
  }
  return s;
}

TEST(H264, SplitsAnnexBAtThreeAndFourByteStartCodes) {
  auto a = nal(0x67, 10, 1), b = nal(0x68, 4, 2), c = nal(0x65, 300, 3);
  qm::Bytes s = {0, 0, 0, 1};
  s.insert(s.end(), a.begin(), a.end());
  s.insert(s.end(), {0, 0, 1});
  s.insert(s.end(), b.begin(), b.end());
  s.insert(s.end(), {0, 0, 0, 0, 1});  // a zero byte before a start code is trailing
  s.insert(s.end(), c.begin(), c.end());
  auto parts = split_annexb(s);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(std::equal(parts[0].begin(), parts[0].end(), a.begin(), a.end()));
  EXPECT_TRUE(std::equal(parts[1].begin(), parts[1].end(), b.begin(), b.end()));
  EXPECT_TRUE(std::equal(parts[2].begin(), parts[2].end(), c.begin(), c.end()));
  EXPECT_TRUE(split_annexb(qm::Bytes{0, 0, 0, 1}).empty());
}

TEST(H264, FragmentsLargeUnitsAndAggregatesParameterSets) {
  auto sps = nal(0x67, 12, 1), pps = nal(0x68, 5, 2), idr = nal(0x65, 5000, 3), sei = nal(0x06, 20, 4);
  auto au = annexb({sps, pps, sei, idr});
  auto p = packetize_h264(au, 1160);
  // STAP-A(SPS, PPS), SEI alone, then the IDR in ceil(4999 / 1158) fragments.
  ASSERT_EQ(p.size(), 2u + 5u);
  EXPECT_EQ(p[0].data[0] & 0x1f, 24);
  EXPECT_EQ(p[0].data.size(), 1u + 2 + sps.size() + 2 + pps.size());
  EXPECT_EQ(p[1].data, sei);
  for (std::size_t i = 2; i < p.size(); ++i) {
    EXPECT_LE(p[i].data.size(), 1160u);
    EXPECT_EQ(p[i].data[0], (0x65 & 0xe0) | 28);
    EXPECT_EQ((p[i].data[1] & 0x80) != 0, i == 2) << i;  // start bit
    EXPECT_EQ((p[i].data[1] & 0x40) != 0, i == p.size() - 1) << i;  // end bit
    EXPECT_EQ(p[i].data[1] & 0x1f, 5);
  }
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].marker, i == p.size() - 1);

  H264Depacketizer d;
  std::optional<qm::Bytes> out;
  for (auto& x : p) {
    auto r = d.push(x.data, x.marker);
    ASSERT_TRUE(r) << r.error().text;
    if (*r) out = std::move(**r);
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, annexb({sps, pps, sei, idr}));
}

TEST(H264, NalExactlyAtTheLimitGoesWholeAndOneByteMoreIsSplit) {
  for (std::size_t size : {1159u, 1160u, 1161u, 2318u, 2319u}) {
    auto p = packetize_h264(annexb({nal(0x41, size, 9)}), 1160);
    std::size_t want = size <= 1160 ? 1 : (size - 1 + 1157) / 1158;
    EXPECT_EQ(p.size(), want) << size;
    std::size_t body = 0;
    for (auto& x : p) body += x.data.size() - (p.size() > 1 ? 2 : 0);
    EXPECT_EQ(body, p.size() > 1 ? size - 1 : size) << size;
  }
}

TEST(H264, DepacketizerRefusesBrokenFragmentRuns) {
  H264Depacketizer d;
  EXPECT_FALSE(d.push(qm::Bytes{28, 0x05, 1, 2}, false));  // continuation without a start
  EXPECT_TRUE(d.push(qm::Bytes{28, 0x85, 1, 2}, false));
  EXPECT_FALSE(d.push(qm::Bytes{28, 0x85, 3}, true));  // a second start
  EXPECT_FALSE(d.push(qm::Bytes{24, 0, 9, 1}, true));  // STAP-A unit past the end
  EXPECT_FALSE(d.push(qm::Bytes{}, true));
}

TEST(Rtp, HeaderWithExtensionsRoundTrips) {
  RtpHeader h;
  h.marker = true;
  h.payload_type = 108;
  h.sequence = 65535;
  h.timestamp = 0xdeadbeef;
  h.ssrc = 0x01020304;
  h.extensions = {{2, {1, 2, 3}}, {9, {'0'}}};
  qm::Bytes p;
  write_rtp_header(p, h);
  EXPECT_EQ(p.size(), 12u + 4 + 8);
  p.insert(p.end(), {7, 7, 7});
  auto v = parse_rtp(p);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 108);
  EXPECT_EQ(v->header.sequence, 65535);
  EXPECT_EQ(v->header.timestamp, 0xdeadbeefu);
  EXPECT_EQ(v->header.ssrc, 0x01020304u);
  ASSERT_EQ(v->header.extensions.size(), 2u);
  EXPECT_EQ(v->header.extensions[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(v->payload.size(), 3u);
  EXPECT_FALSE(parse_rtp(std::span(p).first(11)));
  p[0] = 0x40;
  EXPECT_FALSE(parse_rtp(p));
}

TEST(Rtcp, WrittenPacketsReadBack) {
  qm::Bytes c;
  SenderReport sr{0x11, 0x0102030405060708ull, 90000, 10, 1000, {{0x22, 5, -3, 70000, 12, 0x1234, 0x5678}}};
  write_sender_report(c, sr);
  write_sdes_cname(c, 0x11, "abcdefgh");
  write_nack(c, {0x99, 0x11, {100, 101, 116, 117, 200}});
  write_pli(c, {0x99, 0x11});
  write_fir(c, {0x99, {{0x11, 7}}});
  write_remb(c, {0x99, 3'000'000, {0x11, 0x33}});
  write_goodbye(c, {0x11});
  auto ps = parse_rtcp(c);
  ASSERT_TRUE(ps) << ps.error().text;
  ASSERT_EQ(ps->size(), 7u);
  auto& r = std::get<SenderReport>((*ps)[0]);
  EXPECT_EQ(r.ntp, sr.ntp);
  EXPECT_EQ(r.packet_count, 10u);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].cumulative_lost, -3);
  EXPECT_EQ(std::get<SourceDescription>((*ps)[1]).chunks.at(0).cname, "abcdefgh");
  EXPECT_EQ(std::get<Nack>((*ps)[2]).lost, (std::vector<std::uint16_t>{100, 101, 116, 117, 200}));
  EXPECT_EQ(std::get<PictureLossIndication>((*ps)[3]).media_ssrc, 0x11u);
  EXPECT_EQ(std::get<FullIntraRequest>((*ps)[4]).entries.at(0).sequence, 7);
  auto& remb = std::get<ReceiverEstimatedMaxBitrate>((*ps)[5]);
  EXPECT_NEAR(remb.bitrate, 3'000'000, 3'000'000 / 100000.0);
  EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{0x11, 0x33}));
  EXPECT_EQ(rtcp_targets((*ps)[5]), (std::vector<std::uint32_t>{0x11, 0x33}));
  EXPECT_EQ(rtcp_targets((*ps)[0]), (std::vector<std::uint32_t>{0x22}));
  EXPECT_EQ(std::get<Goodbye>((*ps)[6]).ssrcs.at(0), 0x11u);
}

TEST(Rtcp, ReadsRembMantissaAndExponentAndRefusesDamage) {
  // REMB from a browser: exponent 3, mantissa 0x3ffff.
  qm::Bytes p = {0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0f, 0xff, 0xff, 0, 0, 0, 9};
  auto ps = parse_rtcp(p);
  ASSERT_TRUE(ps);
  EXPECT_EQ(std::get<ReceiverEstimatedMaxBitrate>(ps->at(0)).bitrate, 0x3ffff * 8.0);
  auto cut = p;
  cut[3] = 6;  // length past the end
  EXPECT_FALSE(parse_rtcp(cut));
  auto few = p;
  few[16] = 3;  // more SSRCs than the packet holds
  EXPECT_FALSE(parse_rtcp(few));
  EXPECT_FALSE(parse_rtcp(qm::Bytes{0x80, 200, 0}));
  qm::Bytes unknown = {0x81, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  ps = parse_rtcp(unknown);
  ASSERT_TRUE(ps);
  EXPECT_EQ(std::get<OtherRtcp>(ps->at(0)).packet_type, 204);
}

TEST(Srtp, ProtectsAndUnprotectsWithEachAvailableProfile) {
  for (auto prof : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm}) {
    if (!srtp_profile_available(prof)) continue;
    qm::Bytes key(srtp_key_len(prof) + srtp_salt_len(prof), 0x5a);
    auto tx = SrtpSession::create(prof, key, SrtpSession::Direction::outbound);
    auto rx = SrtpSession::create(prof, key, SrtpSession::Direction::inbound);
    ASSERT_TRUE(tx && rx);
    RtpHeader h{false, 108, 1, 1000, 0x1234, {}};
    qm::Bytes p;
    write_rtp_header(p, h);
    p.insert(p.end(), 100, 0x42);
    auto plain = p;
    ASSERT_TRUE((*tx)->protect_rtp(p));
    EXPECT_GT(p.size(), plain.size());
    auto damaged = p;
    damaged[20] ^= 1;
    EXPECT_FALSE((*rx)->unprotect_rtp(damaged));
    ASSERT_TRUE((*rx)->unprotect_rtp(p));
    EXPECT_EQ(p, plain);
    qm::Bytes c;
    write_pli(c, {1, 0x1234});
    auto cplain = c;
    ASSERT_TRUE((*tx)->protect_rtcp(c));
    ASSERT_TRUE((*rx)->unprotect_rtcp(c));
    EXPECT_EQ(c, cplain);
  }
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::aes128_cm_sha1_80, qm::Bytes(10), SrtpSession::Direction::outbound));
}

// A viewer's feedback replayed by anyone on the path must not be read twice:
// the same protected RTCP packet (same SRTCP index) is refused the second
// time, damaged or shortened ones always, and fresh packets still pass.
TEST(Srtp, RefusesReplayedAndDamagedRtcp) {
  for (auto prof : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm}) {
    if (!srtp_profile_available(prof)) continue;
    qm::Bytes key(srtp_key_len(prof) + srtp_salt_len(prof), 0x33);
    auto tx = SrtpSession::create(prof, key, SrtpSession::Direction::outbound);
    auto rx = SrtpSession::create(prof, key, SrtpSession::Direction::inbound);
    ASSERT_TRUE(tx && rx);
    auto protected_pli = [&](std::uint32_t media) {
      qm::Bytes c;
      write_pli(c, {1, media});
      EXPECT_TRUE((*tx)->protect_rtcp(c));
      return c;
    };
    auto first = protected_pli(0x1234);
    auto replay = first;
    ASSERT_TRUE((*rx)->unprotect_rtcp(first));
    EXPECT_FALSE((*rx)->unprotect_rtcp(replay)) << "a replayed SRTCP packet was accepted";
    auto damaged = protected_pli(0x1234);
    damaged[damaged.size() - 1] ^= 0x80;
    EXPECT_FALSE((*rx)->unprotect_rtcp(damaged));
    auto cut = protected_pli(0x1234);
    cut.resize(cut.size() - 5);
    EXPECT_FALSE((*rx)->unprotect_rtcp(cut));
    auto next = protected_pli(0x5678);
    EXPECT_TRUE((*rx)->unprotect_rtcp(next)) << "a fresh packet after refused ones was lost";
  }
}

}  // namespace
