#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "rtc/answer.hpp"
#include "rtc/sdp.hpp"
#include "tests/rtc/chromium_offer.hpp"
#include "tests/rtc/fixtures.hpp"

using namespace rtc;

namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find("\r\n", i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 2;
  }
  return out;
}

bool has_line(const std::string& sdp, std::string_view l) {
  auto ls = lines_of(sdp);
  return std::find(ls.begin(), ls.end(), l) != ls.end();
}

// The lines of section `n` (0-based) of an SDP text.
std::vector<std::string> section(const std::string& sdp, int n) {
  std::vector<std::string> out;
  int cur = -1;
  for (auto& l : lines_of(sdp)) {
    if (l.starts_with("m=")) ++cur;
    if (cur == n) out.push_back(l);
  }
  return out;
}

AnswerOptions options_with_tracks() {
  AnswerOptions o;
  o.ice_ufrag = "hUfr";
  o.ice_pwd = "hostpasswordhostpassword";
  o.fingerprint_sha256 = "AA:BB";
  o.cname = "cname1";
  o.tracks = {{MediaKind::video, "video", "vell-picture", 1111},
              {MediaKind::audio, "audio", "vell-sound", 2222},
              {MediaKind::video, "video", "vell-monitor", 3333},
              {MediaKind::video, "video", "vell-window", 4444}};
  o.application = [](const sdp::Media&) -> qm::Result<ApplicationAnswer> { return ApplicationAnswer{}; };
  return o;
}

TEST(Sdp, ReadsChromiumOffer) {
  auto s = sdp::parse(rtc_test::chromium_offer());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->bundle(), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(s->media.size(), 3u);
  auto& v = s->media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.effective_direction(), sdp::Direction::recvonly);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_EQ(v.rtpmap.at(108).encoding, "H264");
  EXPECT_EQ(v.fmtp.at(108), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(v.feedback(108).size(), 5u);
  EXPECT_EQ(v.extmap_id("http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"), 2);
  EXPECT_EQ(s->ufrag_of(v), "SWcb");
  EXPECT_EQ(s->pwd_of(v), "o4GPLNHuWl9WGeJDyqDYV4le");
  ASSERT_EQ(s->fingerprints_of(v).size(), 1u);
  EXPECT_EQ(s->fingerprints_of(v)[0].algorithm, "sha-256");
  EXPECT_EQ(s->setup_of(v), sdp::Setup::actpass);
  EXPECT_EQ(v.candidates.size(), 2u);
  auto& a = s->media[1];
  EXPECT_EQ(a.rtpmap.at(111).channels, 2);
  EXPECT_EQ(a.rtpmap.at(0).channels, 0);
  auto& d = s->media[2];
  EXPECT_EQ(d.proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(d.sctp_port, 5000);
  EXPECT_EQ(d.max_message_size, 262144u);
}

TEST(Sdp, RefusesMalformedTexts) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"wrong version", "v=1\r\n"},
      {"not a line", "v=0\r\nthis is not sdp\r\n"},
      {"short m-line", "v=0\r\nm=video 9\r\n"},
      {"bad port", "v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n"},
      {"bad rtpmap", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:abc H264/90000\r\n"},
      {"rtpmap without clock", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264\r\n"},
      {"bad fingerprint", "v=0\r\na=fingerprint:sha-256\r\n"},
      {"bad setup", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=setup:sideways\r\n"},
      {"bad extmap id", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n"},
      {"too long", "v=0\r\n" + std::string(600 * 1024, 'a')},
  };
  for (auto& c : cases) {
    auto r = sdp::parse(c.text);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, qm::ErrorKind::invalid_data) << c.name;
    }
  }
}

// Offers the size of the ones that once cost a gigabyte and more to read:
// every "*" feedback is kept once per payload type, and what cannot be
// bounded that way is refused.
TEST(Sdp, OffersUnderTheSizeCapStaySmallOnceRead) {
  std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
  for (int pt = 0; pt < 128; ++pt) head += " " + std::to_string(pt);
  head += "\r\n";
  auto repeated = [&](std::size_t size, const std::function<std::string(std::size_t)>& line) {
    std::string t = head;
    for (std::size_t i = 0; t.size() < size; ++i) t += line(i);
    return t;
  };
  auto entries = [](const sdp::Session& s) {
    std::size_t n = 0;
    for (auto& m : s.media)
      for (auto& [pt, l] : m.rtcp_fb) n += l.size();
    return n;
  };

  for (std::size_t size : {48u * 1024, 210u * 1024}) {
    auto t = repeated(size, [](std::size_t i) {
      static const char* const fb[] = {"a=rtcp-fb:* nack\r\n", "a=rtcp-fb:* nack pli\r\n", "a=rtcp-fb:* transport-cc\r\n",
                                       "a=rtcp-fb:96 nack\r\n"};
      return std::string(fb[i % 4]);
    });
    auto s = sdp::parse(t);
    ASSERT_TRUE(s) << size << ": " << s.error().text;
    EXPECT_EQ(s->media.at(0).feedback(0).size(), 3u) << size;
    EXPECT_EQ(s->media.at(0).feedback(96).size(), 3u) << size;
    EXPECT_EQ(entries(*s), 128u * 3) << size;
  }

  // A payload type listed over and over counts once.
  auto dup_formats = [](int n) {
    std::string t = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
    for (int i = 0; i < n; ++i) t += " 96";
    return t + "\r\n";
  };
  std::string dup = dup_formats(200);
  for (int i = 0; i < 3000; ++i) dup += "a=rtcp-fb:* nack\r\n";
  auto d = sdp::parse(dup);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->media.at(0).payload_types(), std::vector<int>{96});
  EXPECT_EQ(entries(*d), 1u);

  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"distinct feedback without end", repeated(48 * 1024, [](std::size_t i) { return "a=rtcp-fb:* x" + std::to_string(i) + "\r\n"; })},
      {"distinct feedback for one type", repeated(8 * 1024, [](std::size_t i) { return "a=rtcp-fb:96 x" + std::to_string(i) + "\r\n"; })},
      {"too many lines", repeated(400 * 1024, [](std::size_t) { return std::string("a=x\r\n"); })},
      {"too many formats", dup_formats(300)},
  };
  for (auto& c : refused) {
    auto r = sdp::parse(c.text);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, qm::ErrorKind::invalid_data) << c.name;
    }
  }
}

TEST(Answer, AnswersChromiumOfferInOrderWithItsPayloadTypes) {
  auto offer = *sdp::parse(rtc_test::chromium_offer());
  auto codecs = rtc_test::session_codecs();
  auto opts = options_with_tracks();
  auto plan = plan_answer(offer, codecs, opts);
  ASSERT_TRUE(plan) << plan.error().text;
  auto text = write_answer(offer, *plan, opts, {"1 1 udp 2130706431 198.18.0.1 18741 typ host"});
  ASSERT_TRUE(sdp::parse(text));

  EXPECT_TRUE(has_line(text, "a=group:BUNDLE 0 1 2"));
  auto video = section(text, 0);
  EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 108");
  std::vector<std::string> want_video = {
      "a=setup:active",
      "a=mid:0",
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=sendonly",
      "a=msid:vell-picture video",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:108 H264/90000",
      "a=rtcp-fb:108 goog-remb",
      "a=rtcp-fb:108 ccm fir",
      "a=rtcp-fb:108 nack",
      "a=rtcp-fb:108 nack pli",
      "a=rtcp-fb:108 transport-cc",
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=ssrc:1111 cname:cname1",
      "a=ssrc:1111 msid:vell-picture video",
      "a=ice-ufrag:hUfr",
      "a=fingerprint:sha-256 AA:BB",
      "a=candidate:1 1 udp 2130706431 198.18.0.1 18741 typ host",
  };
  for (auto& l : want_video) EXPECT_NE(std::find(video.begin(), video.end(), l), video.end()) << l;
  // Feedback is written once each, in the registered order.
  EXPECT_EQ(std::count_if(video.begin(), video.end(), [](auto& l) { return l.starts_with("a=rtcp-fb:"); }), 5);
  // Negotiated for its registration; packets never carry it, so REMB keeps coming.
  EXPECT_NE(std::find(video.begin(), video.end(),
                      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            video.end());
  opts.accept_transport_cc_extension = false;
  auto plain = plan_answer(offer, codecs, opts);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->media[0].extmaps.size(), 3u);

  auto audio = section(text, 1);
  EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  for (auto l : {"a=sendonly", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
                 "a=rtcp-fb:111 transport-cc", "a=msid:vell-sound audio", "a=ssrc:2222 cname:cname1"})
    EXPECT_NE(std::find(audio.begin(), audio.end(), l), audio.end()) << l;
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "a=candidate:1 1 udp 2130706431 198.18.0.1 18741 typ host"), audio.end());

  auto app = section(text, 2);
  EXPECT_EQ(app[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_NE(std::find(app.begin(), app.end(), "a=sctp-port:5000"), app.end());
  EXPECT_NE(std::find(app.begin(), app.end(), "a=max-message-size:262144"), app.end());

  // One video m-line: the picture track takes it, monitor and window stay unbound.
  EXPECT_EQ(plan->media[0].track, 0u);
  EXPECT_EQ(plan->media[1].track, 1u);
  EXPECT_EQ(plan->remote_ufrag, "SWcb");
  EXPECT_EQ(plan->remote_candidates.size(), 2u);
  EXPECT_EQ(plan->setup, sdp::Setup::active);
}

// The header extensions answered for offers whose extmap lines are odd:
// each id stands for one extension, fits the one-byte form the answer
// allows, and only extensions the sender writes are taken, each once.
TEST(Answer, AnswersEachHeaderExtensionIdOnceAndOnlyInItsOneByteForm) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v a\r\n";
  const std::string cred = "a=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\na=fingerprint:sha-256 AB:CD\r\n"
                           "a=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\n";
  auto video = [&](const std::string& ext) {
    return "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + cred + "a=mid:v\r\n" + ext +
           "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  };
  auto audio = [&](const std::string& ext) {
    return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + cred + "a=mid:a\r\n" + ext + "a=rtpmap:111 opus/48000/2\r\n";
  };
  const std::string ast = std::string(ext::abs_send_time), pd = std::string(ext::playout_delay),
                    mid = std::string(ext::sdes_mid), toffset = "urn:ietf:params:rtp-hdrext:toffset";
  auto x = [](int id, const std::string& uri) { return "a=extmap:" + std::to_string(id) + " " + uri + "\r\n"; };
  std::string many;
  for (int id = 1; id <= 200; ++id) many += x(id, ast);
  for (int id = 20; id < 220; ++id) many += x(id, "urn:x:unknown:" + std::to_string(id));
  struct Case {
    const char* name;
    std::string offer;
    std::vector<std::string> video, audio;  // the extmap lines answered
  } cases[] = {
      {"playout-delay on the id of abs-send-time", head + video(x(2, ast) + x(2, pd) + x(9, mid)) + audio(""),
       {"a=extmap:9 " + mid}, {}},
      {"ids past the one-byte form", head + video(x(15, ast) + x(255, pd) + x(14, mid)) + audio(x(16, mid)),
       {"a=extmap:14 " + mid}, {}},
      {"four hundred lines", head + video(many) + audio(""), {"a=extmap:1 " + ast}, {}},
      {"one id with two meanings across the bundle", head + video(x(2, ast) + x(3, pd)) + audio(x(2, toffset) + x(4, ast)),
       {"a=extmap:3 " + pd}, {"a=extmap:4 " + ast}},
      {"one extension under two ids", head + video(x(5, pd) + x(6, pd) + x(7, ast)) + audio(x(7, ast)),
       {"a=extmap:5 " + pd, "a=extmap:7 " + ast}, {"a=extmap:7 " + ast}},
  };
  for (auto& c : cases) {
    auto offer = sdp::parse(c.offer);
    ASSERT_TRUE(offer) << c.name << ": " << offer.error().text;
    auto opts = options_with_tracks();
    auto plan = plan_answer(*offer, rtc_test::session_codecs(), opts);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text;
    auto text = write_answer(*offer, *plan, opts);
    EXPECT_FALSE(has_line(text, "a=extmap-allow-mixed")) << c.name;
    for (int n = 0; n < 2; ++n) {
      std::vector<std::string> got;
      for (auto& l : section(text, n))
        if (l.starts_with("a=extmap:")) got.push_back(l);
      EXPECT_EQ(got, n == 0 ? c.video : c.audio) << c.name << ", section " << n;
    }
  }
}

// Offers made from one template, each changed in one way.
TEST(Answer, DecidesEachOfferedSectionByTheRules) {
  auto codecs = rtc_test::session_codecs();
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string cred = "a=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\na=fingerprint:sha-256 AB:CD\r\n";
  auto video = [&](std::string mid, std::string dir, std::string fmtp, bool mux = true) {
    return "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + cred + "a=setup:actpass\r\na=mid:" + mid + "\r\na=" + dir + "\r\n" +
           (mux ? "a=rtcp-mux\r\n" : "") + "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + fmtp + "\r\n";
  };
  const std::string cb = "packetization-mode=1;profile-level-id=42e01f";
  struct Case {
    const char* name;
    std::string offer;
    bool ok;
    std::vector<bool> accepted;
    std::vector<std::optional<std::size_t>> tracks;
    std::vector<sdp::Direction> dirs;
  } cases[] = {
      {"two video lines bind tracks in the order added",
       head + "a=group:BUNDLE a b\r\n" + video("a", "recvonly", cb) + video("b", "recvonly", cb), true,
       {true, true}, {0u, 2u}, {sdp::Direction::sendonly, sdp::Direction::sendonly}},
      {"plain baseline or mode 0 is not what is sent",
       head + "a=group:BUNDLE a b\r\n" + video("a", "recvonly", "packetization-mode=1;profile-level-id=42001f") +
           video("b", "recvonly", "packetization-mode=0;profile-level-id=42e01f"),
       false, {}, {}, {}},
      {"rtcp-mux is required", head + "a=group:BUNDLE a b\r\n" + video("a", "recvonly", cb, false) + video("b", "recvonly", cb),
       true, {false, true}, {std::nullopt, 0u}, {sdp::Direction::inactive, sdp::Direction::sendonly}},
      {"a sending viewer with no track of ours gets recvonly",
       head + "a=group:BUNDLE a\r\n" + video("a", "sendonly", cb), true, {true}, {std::nullopt}, {sdp::Direction::recvonly}},
      {"an inactive line stays inactive", head + "a=group:BUNDLE a\r\n" + video("a", "inactive", cb), true, {true},
       {std::nullopt}, {sdp::Direction::inactive}},
      {"a line outside BUNDLE is rejected",
       head + "a=group:BUNDLE a\r\n" + video("a", "recvonly", cb) + video("b", "recvonly", cb), true, {true, false},
       {0u, std::nullopt}, {sdp::Direction::sendonly, sdp::Direction::inactive}},
      {"no ICE credentials", head + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=fingerprint:sha-256 AB:CD\r\na=mid:a\r\n", false,
       {}, {}, {}},
      {"no fingerprint", head + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=mid:a\r\n", false,
       {}, {}, {}},
  };
  for (auto& c : cases) {
    auto offer = sdp::parse(c.offer);
    ASSERT_TRUE(offer) << c.name << ": " << offer.error().text;
    auto opts = options_with_tracks();
    auto plan = plan_answer(*offer, codecs, opts);
    ASSERT_EQ(plan.has_value(), c.ok) << c.name << (plan ? "" : ": " + plan.error().text);
    if (!plan) continue;
    ASSERT_EQ(plan->media.size(), c.accepted.size()) << c.name;
    for (std::size_t i = 0; i < c.accepted.size(); ++i) {
      EXPECT_EQ(plan->media[i].accepted, c.accepted[i]) << c.name << " #" << i;
      EXPECT_EQ(plan->media[i].track, c.tracks[i]) << c.name << " #" << i;
      if (c.accepted[i]) {
        EXPECT_EQ(plan->media[i].direction, c.dirs[i]) << c.name << " #" << i;
      }
    }
    auto text = write_answer(*offer, *plan, opts);
    for (std::size_t i = 0; i < c.accepted.size(); ++i)
      if (!c.accepted[i]) {
        EXPECT_TRUE(section(text, static_cast<int>(i))[0].find(" 0 ") != std::string::npos) << c.name;
      }
  }
}

TEST(Answer, TakesTheOfferersDtlsRoleInReverseAndRejectsDataWithoutSupport) {
  auto text = rtc_test::chromium_offer();
  auto pos = text.find("a=setup:actpass");
  while (pos != std::string::npos) {
    text.replace(pos, 15, "a=setup:active");
    pos = text.find("a=setup:actpass");
  }
  auto offer = *sdp::parse(text);
  auto opts = options_with_tracks();
  opts.application = nullptr;
  auto plan = plan_answer(offer, rtc_test::session_codecs(), opts);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->setup, sdp::Setup::passive);
  EXPECT_FALSE(plan->media[2].accepted);
  auto answer = write_answer(offer, *plan, opts);
  EXPECT_TRUE(has_line(answer, "a=setup:passive"));
  EXPECT_TRUE(has_line(answer, "a=group:BUNDLE 0 1"));
  EXPECT_TRUE(has_line(answer, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"));
}

// The answer's DTLS role for each role the offer states, and for none at all:
// an offer without a=setup counts as actpass, and the host then dials.
TEST(Answer, DtlsRoleForEveryOfferedSetup) {
  struct Case {
    const char* offered;  // nullptr: every a=setup line removed
    sdp::Setup answered;
    const char* line;
  } cases[] = {
      {"a=setup:actpass", sdp::Setup::active, "a=setup:active"},
      {"a=setup:active", sdp::Setup::passive, "a=setup:passive"},
      {"a=setup:passive", sdp::Setup::active, "a=setup:active"},
      {nullptr, sdp::Setup::active, "a=setup:active"},
  };
  for (const auto& c : cases) {
    auto text = rtc_test::chromium_offer();
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      std::string l = text.substr(at, end - at);
      at = end + 2;
      if (l.rfind("a=setup:", 0) == 0) {
        if (!c.offered) continue;
        l = c.offered;
      }
      out += l + "\r\n";
    }
    auto offer = sdp::parse(out);
    ASSERT_TRUE(offer) << (c.offered ? c.offered : "no a=setup");
    auto opts = options_with_tracks();
    auto plan = plan_answer(*offer, rtc_test::session_codecs(), opts);
    ASSERT_TRUE(plan) << (c.offered ? c.offered : "no a=setup");
    EXPECT_EQ(plan->setup, c.answered) << (c.offered ? c.offered : "no a=setup");
    EXPECT_TRUE(has_line(write_answer(*offer, *plan, opts), c.line)) << (c.offered ? c.offered : "no a=setup");
  }
}

TEST(Codecs, RegistrationRefusesWhatCannotBeSentAndDefaultsAddFeedback) {
  CodecSet c;
  EXPECT_FALSE(c.register_codec(MediaKind::video, {{"video/VP8", 90000, 0, "", {}}, 96, ""}));
  EXPECT_FALSE(c.register_codec(MediaKind::video, {{"video/H264", 90000, 0, "packetization-mode=0", {}}, 96, ""}));
  EXPECT_FALSE(c.register_codec(MediaKind::audio, {{"audio/opus", 48000, 1, "", {}}, 111, ""}));
  auto s = rtc_test::session_codecs();
  auto& fb = s.codecs(MediaKind::video)[0].capability.rtcp_feedback;
  ASSERT_EQ(fb.size(), 7u);
  EXPECT_EQ(fb[4], (RtcpFeedback{"nack", ""}));
  EXPECT_EQ(fb[6], (RtcpFeedback{"transport-cc", ""}));
  EXPECT_EQ(s.codecs(MediaKind::audio)[0].capability.rtcp_feedback.size(), 1u);
  EXPECT_TRUE(s.has_extension(MediaKind::video, ext::transport_cc));
  EXPECT_FALSE(s.register_codec(MediaKind::audio, {{"audio/opus", 48000, 2, "", {}}, 109, ""}));  // taken
}

}  // namespace
