// Signalling texts, candidate lines, SDP helpers and pair descriptions.
#include <gtest/gtest.h>

#include <random>

#include "src/session/candidates.hpp"
#include "src/session/session_code.hpp"
#include "src/session/signals.hpp"

using namespace peer;

namespace {

TEST(ClientMessage, ReadsTheRecordsInBothForms) {
  auto m = read_client_message(
      R"( {"type":"webrtc_ice_candidate","viewer":"v1","candidate":{"candidate":"candidate:1 1 udp 5 198.18.0.2 4000 typ host","sdpMid":"0","sdpMLineIndex":0}}
)");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->type, "webrtc_ice_candidate");
  ASSERT_TRUE(m->candidate);
  EXPECT_EQ(m->candidate->sdp_mid, "0");
  EXPECT_EQ(m->candidate->sdp_mline_index, 0);
  EXPECT_FALSE(m->candidate->username_fragment);
  EXPECT_FALSE(m->offer);

  auto a = read_client_message(R"(["webrtc_offer",{"sdp":"v=0\r\n"},null])");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(a->offer);
  EXPECT_EQ(a->offer->sdp, "v=0\r\n");
  auto c = read_client_message(R"(["webrtc_ice_candidate",null,["candidate:x",null,65535,"uf"]])");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->candidate->sdp_mline_index, 65535);
  EXPECT_EQ(c->candidate->username_fragment, "uf");

  // A null field is the same as none; escapes are decoded.
  auto n = read_client_message(R"({"type":"webrtc_offer","offer":null,"candidate":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->offer);
  auto e = read_client_message(R"({"type":"x\u00e9\ud83d\ude00\n\"","offer":{"sdp":"a\/b"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "x\xc3\xa9\xf0\x9f\x98\x80\n\"");
  EXPECT_EQ(e->offer->sdp, "a/b");
}

TEST(ClientMessage, RefusesWhatIsNotStrictlyTheRecord) {
  const char* bad[] = {
      R"({"Type":"webrtc_offer"})",                                   // no "type"
      R"({"type":"a","type":"a"})",                                   // a known key twice
      R"({"type":1})",                                                // wrong type
      R"({"type":"a"}x)",                                             // something after the value
      R"({"type":"a"} {})",                                           // two values
      R"({"type":"a","offer":{}})",                                   // no "sdp"
      R"({"type":"a","candidate":{"sdpMid":"0"}})",                   // no "candidate"
      R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
      R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
      R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":1.5}})",
      R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
      R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":1e2}})",
      R"({"type":"a\q"})",                                            // bad escape
      "{\"type\":\"a\tb\"}",                                         // raw control character
      R"({"type":"\ud800"})",                                         // lone surrogate
      R"({"type":"a","x":[1,2,})",                                    // skipped value not well formed
      R"({"type":"a","x":01})",
      R"(["webrtc_offer",{"sdp":"s"}])",                              // array without its last element
      R"(["webrtc_offer",{"sdp":"s"},null,null])",                    // one element too many
      "",
      "null",
  };
  for (auto* t : bad) EXPECT_FALSE(read_client_message(t)) << t;
  EXPECT_TRUE(read_client_message(R"({"type":"a","candidate":{"candidate":"c","sdpMLineIndex":null}})"));
}

TEST(ClientMessage, SkipsDeepValuesWithoutRecursion) {
  std::string deep = R"({"type":"webrtc_offer","x":)" + std::string(200000, '[') + std::string(200000, ']') +
                     R"(,"offer":{"sdp":"s","y":{"a":[{"b":null}]}}})";
  auto m = read_client_message(deep);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->offer->sdp, "s");
  EXPECT_FALSE(read_client_message(R"({"type":"a","x":)" + std::string(200000, '[')));
}

TEST(ClientMessage, SeededMutationsNeverCrash) {
  const std::string seeds[] = {
      R"({"type":"webrtc_offer","offer":{"sdp":"v=0\r\na=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n"}})",
      R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"candidate:1 1 udp 5 198.18.0.2 4000 typ relay raddr 1.1.1.1 rport 9","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}})",
      R"(["webrtc_ice_candidate",null,["c","0",1,null]])",
  };
  std::mt19937 rng(1234);
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefnulltrue -.eE\x01\xff\xc3";
  std::size_t read = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string s = seeds[round % 3];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    read += read_client_message(s).has_value();
  }
  EXPECT_GT(read, 0u);
}

TEST(SentTexts, AreExactWithSortedKeys) {
  EXPECT_EQ(answer_text("v=0\r\n\"x\"\x01"),
            R"({"answer":{"sdp":"v=0\r\n\"x\"\u0001","type":"answer"},"from":"vell","type":"webrtc_answer"})");
  EXPECT_EQ(candidate_text("candidate:1 1 udp 2 198.18.0.1 5000 typ host", "0", 0),
            R"({"candidate":{"candidate":"candidate:1 1 udp 2 198.18.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"},"from":"vell","type":"webrtc_ice_candidate"})");
}

TEST(CandidateText, TypeKindAndTheSendFilter) {
  EXPECT_EQ(candidate_type(" a=a=candidate:1 1 udp 5 1.2.3.4 9 typ relay raddr 5.6.7.8 rport 1 "), "relay");
  EXPECT_EQ(candidate_type("candidate:1 1 udp 5 1.2.3.4 9 typ"), "");
  EXPECT_EQ(candidate_type("candidate:1 1 udp 5 1.2.3.4 9"), "");
  EXPECT_EQ(candidate_kind("1 1 udp 5 1.2.3.4 9 typ prflx"), CandidateKind::public_);
  EXPECT_EQ(candidate_kind("1 1 udp 5 1.2.3.4 9 typ other"), std::nullopt);

  struct Case {
    const char* line;
    bool allow_relay;
    bool sent;
  } cases[] = {
      {"candidate:1 1 udp 5 198.18.0.1 9 typ host", false, true},
      {"candidate:1 1 udp 5 203.0.113.7 9 typ srflx raddr 198.18.0.1 rport 9", false, true},
      {"candidate:1 1 udp 5 127.0.0.1 9 typ host", false, false},
      {"candidate:1 1 udp 5 ::1 9 typ host", false, false},
      {"candidate:1 1 udp 5 fe80::1 9 typ host", false, false},
      {"candidate:1 1 udp 5 abc.local 9 typ host", false, false},
      {"candidate:1 1 udp 5 0.0.0.0 9 typ host", false, false},
      {"candidate:1 1 udp 5 198.18.0.1 9 typ prflx", true, false},
      {"candidate:1 1 udp 5 198.51.100.1 9 typ relay raddr 1.1.1.1 rport 2", false, false},
      {"candidate:1 1 udp 5 198.51.100.1 9 typ relay raddr 1.1.1.1 rport 2", true, true},
  };
  for (auto& c : cases) EXPECT_EQ(may_send_candidate(c.line, c.allow_relay), c.sent) << c.line;
}

TEST(RelayHold, CountsHoldsAndTheNoDirectFlag) {
  RelayHold h;
  const std::string relay = "candidate:1 1 udp 5 198.51.100.9 3478 typ relay raddr 10.0.0.1 rport 9";
  EXPECT_FALSE(note_viewer_candidate(h, "candidate:1 1 udp 5 10.0.0.1 9 typ host", true));
  EXPECT_TRUE(note_viewer_candidate(h, relay, true));
  EXPECT_EQ(h.viewer_relay_addresses, std::vector<std::string>{"198.51.100.9"});  // not the related address
  EXPECT_TRUE(note_viewer_candidate(h, relay, true));
  EXPECT_EQ(h.viewer_relay_addresses.size(), 1u);  // one entry per address
  EXPECT_FALSE(note_viewer_candidate(h, "candidate:1 1 udp 5 203.0.113.1 9 typ srflx", true));
  EXPECT_FALSE(note_viewer_candidate(h, relay, true));  // a public one was shown
  EXPECT_FALSE(note_viewer_candidate(h, "candidate:1 1 udp 5 1.2.3.4 9", true));
  EXPECT_EQ(h.viewer_counts, (std::array<std::uint32_t, 3>{1, 1, 3}));

  RelayHold off;
  EXPECT_FALSE(note_viewer_candidate(off, relay, false));  // counted, no flag without relay
  EXPECT_EQ(off.viewer_counts[2], 1u);
  EXPECT_TRUE(hold_viewer_relay(off, CandidateMessage{relay}, false));  // dropped
  EXPECT_TRUE(off.held_remote.empty());

  RelayHold held;
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(hold_viewer_relay(held, CandidateMessage{relay + std::to_string(i)}, true));
  ASSERT_EQ(held.held_remote.size(), 32u);
  EXPECT_EQ(held.held_remote.back().candidate, relay + "31");
  EXPECT_FALSE(hold_viewer_relay(held, CandidateMessage{"candidate:1 1 udp 5 1.2.3.4 9 typ host"}, true));
  held.released = true;
  EXPECT_FALSE(hold_viewer_relay(held, CandidateMessage{relay}, true));  // passes straight through

  RelayHold top;
  top.viewer_counts[0] = 0xFFFFFFFFu;
  note_viewer_candidate(top, "1 1 udp 5 1.2.3.4 9 typ host", true);
  EXPECT_EQ(top.viewer_counts[0], 0xFFFFFFFFu);

  RelayHold offer;
  note_offer_candidates(offer, "v=0\r\na=candidate:1 1 udp 5 1.2.3.4 9 typ host\r\na=candidate:2 1 udp 5 198.51.100.2 9 "
                               "typ relay raddr 1.1.1.1 rport 3\r\na=rtcp-fb:96 nack\r\n  a=candidate:3 1 udp 5 5.6.7.8 9 typ srflx");
  EXPECT_EQ(offer.viewer_counts, (std::array<std::uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(offer.viewer_relay_addresses, std::vector<std::string>{"198.51.100.2"});
}

TEST(RelayHold, LocalCandidatesAreHeldSentOrDropped) {
  RelayHold h;
  const std::string relay = "candidate:1 1 udp 5 198.51.100.9 3478 typ relay raddr 198.18.0.1 rport 9";
  for (int i = 0; i < 32; ++i) EXPECT_EQ(local_candidate_rule(h, relay, true), LocalDecision::held);
  EXPECT_EQ(local_candidate_rule(h, relay, true), LocalDecision::drop);
  EXPECT_EQ(h.held_local.size(), 32u);
  EXPECT_EQ(local_candidate_rule(h, relay, false), LocalDecision::drop);
  EXPECT_EQ(local_candidate_rule(h, "candidate:1 1 udp 5 198.18.0.1 9 typ host", true), LocalDecision::send);
  h.released = true;
  EXPECT_EQ(local_candidate_rule(h, relay, true), LocalDecision::send);
}

TEST(Sdp, RelayLinesAreStrippedAndFeedbackIsFound) {
  std::string sdp =
      "v=0\r\na=candidate:1 1 udp 5 198.18.0.1 9 typ host\r\n  a=candidate:2 1 udp 5 198.51.100.1 9 typ relay raddr "
      "1.1.1.1 rport 2\r\na=candidate:3 1 udp 5 203.0.113.1 9 typ srflx raddr 198.18.0.1 rport 9\na=end";
  EXPECT_EQ(strip_relay_candidates(sdp),
            "v=0\r\na=candidate:1 1 udp 5 198.18.0.1 9 typ host\r\na=candidate:3 1 udp 5 203.0.113.1 9 typ srflx raddr "
            "198.18.0.1 rport 9\na=end");
  EXPECT_TRUE(sdp_has_feedback("a=rtcp-fb:96 goog-remb\r\n", "GOOG-REMB"));
  EXPECT_TRUE(sdp_has_feedback("A=RTCP-FB:* GOOG-REMB\r\n", "goog-remb"));
  EXPECT_FALSE(sdp_has_feedback("a=rtcp:9 goog-remb\r\n", "goog-remb"));

  const std::string remb = "a=rtcp-fb:109 goog-remb\r\n", tcc = "a=rtcp-fb:109 transport-cc\r\n",
                    ext = "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  EXPECT_EQ(feedback_report("a=rtcp-fb:96 goog-remb", "A=RTCP-FB:109 GOOG-REMB"),
            "Quillmere: goog-remb is in the offer and the answer");
  EXPECT_EQ(feedback_report(ext, remb),
            "Quillmere: the phone offered transport-cc without goog-remb, so REMB estimates will not arrive; the "
            "bitrate falls back to the build 79 mean");
  EXPECT_EQ(feedback_report("", remb), "Quillmere: goog-remb is in the answer but not the offer (transport-cc offer=false)");
  EXPECT_EQ(feedback_report(remb, tcc),
            "Quillmere: goog-remb is missing from the answer (offer remb=true, transport-cc offer=false answer=true)");
}

TEST(PairKind, DirectRelayOrUnknown) {
  const std::vector<std::string> relays = {"198.51.100.7"};
  struct Case {
    const char* d;
    std::uint8_t kind;
  } cases[] = {
      {"(local) udp host 198.18.0.1:5000 <-> (remote) udp srflx 203.0.113.4:6000", 1},
      {"(local) udp relay 198.51.100.1:5000198.18.0.1 <-> (remote) udp host 198.18.0.2:6000", 2},
      {"(local) udp host 198.18.0.1:5000 <-> (remote) udp relay 198.51.100.8:6000", 2},
      {"(local) udp host 198.18.0.1:5000 <-> (remote) udp prflx 198.51.100.7:6000", 2},
      {"(local) udp host 198.18.0.1:5000 <-> (remote) udp prflx 198.51.100.77:6000", 1},
      {"(local) udp host 198.18.0.1:5000 <-> (remote) udp prflx 198.51.100.7", 1},  // the colon must follow
      {"(local) udp host 198.18.0.1:5000 (remote) udp host 1.2.3.4:5", 0},
      {"udp host 198.18.0.1:5000 <-> (remote) udp host 1.2.3.4:5", 0},
      {"(local) udp <-> (remote) udp host 1.2.3.4:5", 0},
      {"(local) udp Unspecified 1.2.3.4:5 <-> (remote) udp host 1.2.3.4:5", 0},
  };
  for (auto& c : cases) EXPECT_EQ(link_kind_of_pair(c.d, relays), c.kind) << c.d;
  EXPECT_FALSE(is_viewer_relay_address({}, "1.2.3.4:5"));
  EXPECT_FALSE(is_viewer_relay_address({""}, ":5"));
}

TEST(SessionCode, NormalisesAndOrdersTheFingerprints) {
  std::string lower(64, 'a');
  for (std::size_t i = 0; i < 64; ++i) lower[i] = "0123456789abcdef"[i % 16];
  std::string colons;
  for (std::size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + std::string(1, std::toupper(lower[i])) + lower[i + 1];
  EXPECT_EQ(conninfo::normalize_fingerprint(" \n" + colons + "\t"), lower);
  EXPECT_EQ(conninfo::normalize_fingerprint(lower), lower);
  for (auto bad : {lower.substr(1), lower + "a", lower.substr(1) + "-", lower.substr(1) + "g", std::string("  "),
                   lower.substr(0, 30) + " " + lower.substr(30)})
    EXPECT_FALSE(conninfo::normalize_fingerprint(bad)) << bad;

  std::string other(64, 'f');
  auto code = conninfo::code_of_pair(lower, other);
  EXPECT_EQ(code, conninfo::code_of_pair(other, lower));
  ASSERT_EQ(code.size(), 29u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i % 5 == 4) EXPECT_EQ(code[i], ' ');
    else EXPECT_TRUE(std::isdigit(code[i]) || (code[i] >= 'A' && code[i] <= 'F')) << code;
  }
  // Only a sha-256 fingerprint of the host counts.
  std::vector<unsigned char> der = {1, 2, 3};
  EXPECT_FALSE(conninfo::code_of({{"sha-1", colons}}, der));
  EXPECT_FALSE(conninfo::code_of({{"SHA-256", colons}}, {}));
  EXPECT_TRUE(conninfo::code_of({{"sha-1", "x"}, {"SHA-256", colons}}, der));
}

}  // namespace
