#include <gtest/gtest.h>

#include "ice/candidate.hpp"

using namespace ice;

namespace {

std::unique_ptr<CandidateBase> host(std::string addr, std::string network = "udp", std::uint16_t component = 1,
                                    TcpType tcp = TcpType::Unspecified, std::uint16_t port = 5000) {
  CandidateHostConfig c;
  c.base.network = std::move(network);
  c.base.address = std::move(addr);
  c.base.port = port;
  c.base.component = component;
  c.tcp_type = tcp;
  auto r = candidate::new_host_candidate(std::move(c));
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : nullptr;
}

std::unique_ptr<CandidateBase> derived(CandidateType t, std::string addr, std::string network = "udp",
                                       std::string rel = "192.168.1.2", std::uint16_t rel_port = 50000) {
  CandidateSrflxConfig c;
  c.base.network = std::move(network);
  c.base.address = std::move(addr);
  c.base.port = 50000;
  c.base.component = 1;
  c.rel_addr = std::move(rel);
  c.rel_port = rel_port;
  IceResult<std::unique_ptr<CandidateBase>> r;
  if (t == CandidateType::ServerReflexive) r = candidate::new_srflx_candidate(std::move(c));
  else if (t == CandidateType::PeerReflexive) r = candidate::new_prflx_candidate(std::move(c));
  else r = candidate::new_relay_candidate({std::move(c.base), c.rel_addr, c.rel_port, nullptr});
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : nullptr;
}

}  // namespace

TEST(Candidate, PrioritiesFollowTypeTcpDirectionAndComponent) {
  EXPECT_EQ(host("10.0.0.1")->priority(), 2130706431u);
  EXPECT_EQ(host("10.0.0.1", "udp", 2)->priority(), 2130706430u);
  EXPECT_EQ(derived(CandidateType::ServerReflexive, "203.0.113.7")->priority(), 1694498815u);
  EXPECT_EQ(derived(CandidateType::PeerReflexive, "203.0.113.7")->priority(), 1862270975u);
  EXPECT_EQ(derived(CandidateType::Relay, "203.0.113.7")->priority(), 16777215u);
  EXPECT_EQ(host("10.0.0.1", "tcp", 1, TcpType::Active)->priority(), 2128609279u);
  EXPECT_EQ(host("10.0.0.1", "tcp", 1, TcpType::Passive)->priority(), 2124414975u);
  EXPECT_EQ(host("10.0.0.1", "tcp", 1, TcpType::SimultaneousOpen)->priority(), 2120220671u);
  EXPECT_EQ(host("10.0.0.1", "tcp", 1, TcpType::Unspecified)->priority(), 2116026367u);
  // A server-reflexive TCP line naming "so": the parser drops the tcp type of
  // every type but host, so the priority is that of an unspecified one.
  auto so = candidate::parse_candidate_line("1 1 tcp 0 203.0.113.7 9 typ srflx tcptype so");
  ASSERT_TRUE(so);
  EXPECT_EQ((*so)->network_type(), NetworkType::Tcp4);
  EXPECT_EQ((*so)->tcp_type(), TcpType::Unspecified);
  EXPECT_EQ((*so)->priority(), 1679818751u);
  auto host_so = candidate::parse_candidate_line("1 1 tcp 0 10.0.0.1 9 typ host tcptype so");
  ASSERT_TRUE(host_so);
  EXPECT_EQ((*host_so)->tcp_type(), TcpType::SimultaneousOpen);
  EXPECT_EQ((*host_so)->priority(), 2120220671u);
}

TEST(Candidate, PriorityOverrideWins) {
  CandidateHostConfig c;
  c.base.network = "udp";
  c.base.address = "10.0.0.1";
  c.base.priority = 5;
  auto r = candidate::new_host_candidate(std::move(c));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->priority(), 5u);
}

TEST(Candidate, FoundationIsCrc32cOfTypeAddressAndNetwork) {
  EXPECT_EQ(candidate::crc32c("123456789"), 0xE3069283u);  // the CRC-32C check value
  auto a = host("192.168.1.2", "udp", 1, TcpType::Unspecified, 1000);
  auto b = host("192.168.1.2", "udp", 1, TcpType::Unspecified, 2000);
  EXPECT_EQ(a->foundation(), "963988348");
  EXPECT_EQ(a->foundation(), b->foundation());
  EXPECT_NE(a->foundation(), host("192.168.1.3")->foundation());
}

TEST(Candidate, AddressesNetworkTypesAndErrors) {
  auto local = host("abc.local");
  EXPECT_EQ(local->network_type(), NetworkType::Udp4);
  EXPECT_EQ(local->addr(), SocketAddr(boost::asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(local->set_ip(boost::asio::ip::make_address("fe80::1")));
  EXPECT_EQ(local->network_type(), NetworkType::Udp6);
  EXPECT_EQ(local->addr().port(), 5000);

  EXPECT_EQ(host("10.0.0.5", "TCP")->network_type(), NetworkType::Tcp4);
  EXPECT_EQ(host("2001:db8::1")->network_type(), NetworkType::Udp6);

  CandidateHostConfig bad;
  bad.base.network = "udp";
  bad.base.address = "not-an-ip";
  auto r = candidate::new_host_candidate(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "parse addr: invalid IP address syntax");

  CandidateSrflxConfig s;
  s.base.network = "sctp";
  s.base.address = "203.0.113.7";
  auto r2 = candidate::new_srflx_candidate(s);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "unable to determine networkType");
  s.base.network = "udp";
  s.base.address = "host.example";
  EXPECT_EQ(candidate::new_srflx_candidate(s).error().display(), "failed to parse address");

  auto srflx = derived(CandidateType::ServerReflexive, "203.0.113.7");
  auto e = srflx->set_ip(boost::asio::ip::make_address("203.0.113.8"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), IceErrorCode::ErrDetermineNetworkType);
}

TEST(Candidate, DisplayEqualityAndIds) {
  auto s = derived(CandidateType::ServerReflexive, "203.0.113.7");
  EXPECT_EQ(s->display(), "udp4 srflx 203.0.113.7:50000 related 192.168.1.2:50000");
  EXPECT_EQ(host("2001:db8::1")->display(), "udp6 host 2001:db8::1:5000");
  auto a = host("10.0.0.1");
  auto b = host("10.0.0.1");
  EXPECT_NE(a->id(), b->id());
  EXPECT_EQ(a->id().size(), 10u + 32u);
  EXPECT_EQ(a->id().rfind("candidate:", 0), 0u);
  EXPECT_TRUE(a->equal(*b));
  EXPECT_FALSE(host("::1")->equal(*host("0:0:0:0:0:0:0:1")));  // text, not value
  EXPECT_FALSE(a->equal(*host("10.0.0.1", "udp", 1, TcpType::Unspecified, 5001)));
}

TEST(Candidate, WriteWithoutConnectionStampsLastSent) {
  qm::ManualClock clock;
  auto a = candidate::new_candidate_handle(host("10.0.0.1"));
  auto b = host("10.0.0.2");
  a->set_clock(&clock);
  boost::asio::io_context io;
  std::size_t n = 99;
  boost::asio::co_spawn(io, [&]() -> qm::Task<void> {
    std::uint8_t data[3] = {1, 2, 3};
    auto r = co_await a->write_to(data, *b);
    n = *r;
  }, boost::asio::detached);
  io.run();
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(a->last_sent(), clock.now());
}

TEST(CandidateLine, MarshalsAndParsesBack) {
  auto s = derived(CandidateType::ServerReflexive, "203.0.113.7");
  auto line = candidate::marshal(*s);
  EXPECT_EQ(line, s->foundation() + " 1 udp 1694498815 203.0.113.7 50000 typ srflx raddr 192.168.1.2 rport 50000");
  auto back = candidate::parse_candidate_line(line);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->equal(*s));
  EXPECT_EQ((*back)->priority(), s->priority());
  EXPECT_EQ((*back)->foundation(), s->foundation());

  auto t = host("10.0.0.1", "tcp", 1, TcpType::Passive);
  EXPECT_TRUE(candidate::marshal(*t).ends_with(" typ host tcptype passive"));
  auto tb = candidate::parse_candidate_line(candidate::marshal(*t));
  ASSERT_TRUE(tb);
  EXPECT_TRUE((*tb)->equal(*t));
}

TEST(CandidateLine, ParsesWhatChromiumSends) {
  const char* lines[] = {
      "527533281 1 udp 2122260223 127.0.0.1 60618 typ host generation 0 ufrag SWcb network-id 1 network-cost 50",
      "1639868025 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 network-cost 50",
      "842163049 1 udp 1677729535 198.51.100.7 3478 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag x",
      "3 1 udp 2122262783 2001:db8::9 51000 typ host generation 0",
      "4 1 udp 2122262783 1f3a9f3e-3c42-4e0f-8d8e-3f6c2a1b9c0d.local 51000 typ host generation 0",
  };
  for (auto* l : lines) EXPECT_TRUE(candidate::parse_candidate_line(l)) << l;
  auto tcp = *candidate::parse_candidate_line(lines[1]);
  EXPECT_EQ(tcp->tcp_type(), TcpType::Active);
  EXPECT_EQ(tcp->network_type(), NetworkType::Tcp4);
  auto named = *candidate::parse_candidate_line(lines[4]);
  EXPECT_EQ(named->network_type(), NetworkType::Udp4);
  EXPECT_EQ(named->addr().port(), 0);
}

TEST(CandidateLine, ParseRulesAndErrorTexts) {
  auto ok = candidate::parse_candidate_line(" \t842163049 1\tudp 1677729535 192.0.2.4 3478 typ host\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->priority(), 1677729535u);
  EXPECT_EQ((*ok)->foundation(), "842163049");
  EXPECT_TRUE(candidate::parse_candidate_line("1\xe3\x80\x80" "1 udp 1 192.0.2.4 3478 typ host"));  // U+3000
  EXPECT_EQ((*candidate::parse_candidate_line("1 +5 udp 1 192.0.2.4 3478 typ host"))->component(), 5);
  EXPECT_TRUE(candidate::parse_candidate_line("1 1 UDP 1 192.0.2.4 3478 typ host"));

  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"1 1 udp 1 192.0.2.4 65536 typ host", "parse int: number too large to fit in target type"},
      {"1 -5 udp 1 192.0.2.4 3478 typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 4294967296 192.0.2.4 3478 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 1 192.0.2.4 3478 typ", "ErrAttributeTooShortIceCandidate (7)"},
      {"1 1 udp 1 192.0.2.4 3478 typ srflx raddr 10.0.0.1 rport", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 tcp 1 192.0.2.4 3478 typ host tcptype", "ErrParseType: incorrect length"},
      {"1 1 udp 1 192.0.2.4 3478 typ HOST", "ErrUnknownCandidateType (HOST)"},
      {"1 1 udp 1 nothing 3478 typ host", "parse addr: invalid IP address syntax"},
      {"1 1 udp 1 nothing 3478 typ relay", "failed to parse address"},
      {"1 1 sctp 1 192.0.2.4 3478 typ host", "unable to determine networkType"},
  };
  for (auto& c : cases) {
    auto r = candidate::parse_candidate_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().display(), c.text) << c.line;
  }
}

TEST(CandidateLine, RelatedAddressExtension) {
  auto r = *candidate::parse_candidate_line("1 1 udp 1 192.0.2.4 3478 typ srflx raddr 10.0.0.1 x 9");
  EXPECT_EQ(r->related_address(), (RelatedAddress{"10.0.0.1", 9}));
  auto none = *candidate::parse_candidate_line("1 1 udp 1 192.0.2.4 3478 typ srflx generation 0");
  EXPECT_EQ(none->related_address(), (RelatedAddress{"", 0}));
  EXPECT_TRUE(candidate::marshal(*none).ends_with(" raddr  rport 0"));
  auto other = *candidate::parse_candidate_line("1 1 tcp 1 192.0.2.4 3478 typ host ufrag x tcptype active");
  EXPECT_EQ(other->tcp_type(), TcpType::Unspecified);
}
