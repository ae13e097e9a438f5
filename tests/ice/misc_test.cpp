#include <gtest/gtest.h>

#include "harness.hpp"
#include "ice/agent.hpp"
#include "ice/ip.hpp"
#include "ice/mdns.hpp"
#include "ice/net.hpp"
#include "ice/vnet.hpp"

using namespace ice;
using icetest::Loop;
namespace asio = boost::asio;

TEST(IceErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(IceError(IceErrorCode::ErrUnknownType).display(), "Unknown type");
  EXPECT_EQ(IceError(IceErrorCode::ErrCandidateIpNotFound).display(), "Candidate IP could not be found");
  EXPECT_EQ(IceError(IceErrorCode::ErrInvalidMulticastDnshostName).display(),
            "invalid mDNS HostName, must end with .local and can only contain a single '.'");
  EXPECT_EQ(IceError(IceErrorCode::ParseInt, "invalid digit found in string").display(),
            "parse int: invalid digit found in string");
  EXPECT_EQ(IceError(IceErrorCode::Io, "broken").display(), "io error: broken");
  EXPECT_EQ(IceError(IceErrorCode::Other, "free text").display(), "free text");
  EXPECT_EQ(IceError(IceErrorCode::ErrClosed).debug(), "ErrClosed");
  EXPECT_EQ(IceError(IceErrorCode::Other, "x").debug(), "Other(\"x\")");
  EXPECT_EQ(kIceErrorVariants, 66);
  EXPECT_EQ(fmt_IceError(IceError(IceErrorCode::ErrPort)), "invalid port number");
}

TEST(IpText, CanonicalFormsAndStrictLiterals) {
  EXPECT_EQ(ip_text(*parse_ip("2001:0DB8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(ip_text(*parse_ip("0:0:0:0:0:0:0:1")), "::1");
  EXPECT_EQ(ip_text(*parse_ip("::ffff:192.0.2.1")), "::ffff:192.0.2.1");
  EXPECT_EQ(ip_text(*parse_ip("fe80::")), "fe80::");
  EXPECT_EQ(ip_text(*parse_ip("1:0:0:2:0:0:0:3")), "1:0:0:2::3");
  for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1::2::3", "12345::", ":1::",
                          "1:2:3:4:5:6:7:8:9", ""})
    EXPECT_FALSE(parse_ip(bad)) << bad;
  EXPECT_EQ(addr_text(*parse_socket_addr("[::1]:5353")), "[::1]:5353");
  EXPECT_FALSE(parse_socket_addr("0.0.0.0"));
}

TEST(ExternalIpMapper, SoleAddressesMapsAndConflicts) {
  std::vector<CandidateType> types{CandidateType::Host, CandidateType::ServerReflexive};
  auto sole = agent::new_external_ip_mapper(CandidateType::Unspecified, {"203.0.113.5"}, MdnsMode::QueryOnly, types);
  ASSERT_TRUE(sole && *sole);
  EXPECT_EQ((*sole)->candidate_type, CandidateType::Host);
  EXPECT_EQ(ip_text(*agent::find_external_ip(**sole, "10.9.9.9")), "203.0.113.5");
  EXPECT_EQ(agent::find_external_ip(**sole, "2001:db8::1").error().display(), "external mapped IP not found");

  auto pairs = agent::new_external_ip_mapper(CandidateType::Host, {"203.0.113.5/10.0.0.2", "2001:db8::5/FE80:0:0::1"},
                                             MdnsMode::Disabled, types);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(ip_text(*agent::find_external_ip(**pairs, "10.0.0.2")), "203.0.113.5");
  EXPECT_FALSE(agent::find_external_ip(**pairs, "10.0.0.4"));
  EXPECT_EQ(ip_text(*agent::find_external_ip(**pairs, "fe80::1")), "2001:db8::5");

  struct Bad {
    std::vector<std::string> list;
  } bad[] = {{{"203.0.113.5", "203.0.113.6/10.0.0.3"}}, {{"203.0.113.6/10.0.0.3", "203.0.113.5"}},
             {{"203.0.113.5", "203.0.113.6"}},          {{"203.0.113.5/10.0.0.3", "203.0.113.6/10.0.0.3"}},
             {{"203.0.113.5/2001:db8::1"}},             {{"1.2.3.4/5.6.7.8/9.9.9.9"}},
             {{"203.0.113.5/"}},                        {{" 203.0.113.5"}}};
  for (auto& b : bad) {
    auto r = agent::new_external_ip_mapper(CandidateType::Host, b.list, MdnsMode::Disabled, types);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid 1:1 NAT IP mapping");
  }
  EXPECT_TRUE(agent::new_external_ip_mapper(CandidateType::Host, {"203.0.113.5", "2001:db8::5"}, MdnsMode::Disabled,
                                            types));
  EXPECT_EQ(agent::new_external_ip_mapper(CandidateType::Relay, {"x"}, MdnsMode::Disabled, types).error().display(),
            "unsupported 1:1 NAT IP candidate type");
  EXPECT_TRUE(*agent::new_external_ip_mapper(CandidateType::Relay, {}, MdnsMode::Disabled, types) == nullptr);
  EXPECT_EQ(agent::new_external_ip_mapper(CandidateType::Host, {"203.0.113.5"}, MdnsMode::QueryAndGather, types)
                .error()
                .code(),
            IceErrorCode::ErrMulticastDnsWithNat1to1IpMapping);
  EXPECT_EQ(agent::new_external_ip_mapper(CandidateType::Host, {"203.0.113.5"}, MdnsMode::Disabled,
                                          {CandidateType::Relay})
                .error()
                .code(),
            IceErrorCode::ErrIneffectiveNat1to1IpMappingHost);
  EXPECT_EQ(agent::new_external_ip_mapper(CandidateType::ServerReflexive, {"203.0.113.5"}, MdnsMode::Disabled,
                                          {CandidateType::Host})
                .error()
                .code(),
            IceErrorCode::ErrIneffectiveNat1to1IpMappingSrflx);
}

namespace {

NetInterface nic(const char* name, const char* ip) { return NetInterface{name, {{asio::ip::make_address(ip), 24}}}; }

}  // namespace

TEST(Mdns, ResolvesOwnNamesOnlyInGatherModeAndTimesOut) {
  Loop loop;
  qm::ManualClock clock;
  auto vnet = VNet::create();
  auto a = vnet->add_host({nic("eth0", "192.168.7.2")});
  auto b = vnet->add_host({nic("eth0", "192.168.7.3")});
  auto c = vnet->add_host({nic("eth0", "192.168.7.4")});
  auto ex = loop.io.get_executor();
  auto answerer = mdns::create_mdns_conn(MdnsMode::QueryAndGather, "host-a.local", "", *a, clock, ex);
  auto silent = mdns::create_mdns_conn(MdnsMode::QueryOnly, "host-c.local", "", *c, clock, ex);
  auto asker = mdns::create_mdns_conn(MdnsMode::QueryOnly, "", "", *b, clock, ex);
  ASSERT_TRUE(answerer && *answerer && silent && asker);
  EXPECT_TRUE(*mdns::create_mdns_conn(MdnsMode::Disabled, "x.local", "", *b, clock, ex) == nullptr);
  EXPECT_EQ(mdns::create_mdns_conn(MdnsMode::QueryOnly, "x.local", "0.0.0.0", *b, clock, ex).error().display(),
            "parse addr: invalid socket address syntax");

  auto got = loop.run((*asker)->query("HOST-A.local"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ip_text(*got), "192.168.7.2");

  std::optional<IceResult<IpAddr>> none;
  loop.spawn([&]() -> qm::Task<void> { none = co_await (*asker)->query("host-c.local"); });
  loop.advance(clock, kMdnsQueryTimeout + std::chrono::seconds(1), std::chrono::milliseconds(500));
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().code(), IceErrorCode::Mdns);
  loop.run((*asker)->close());
  loop.run((*answerer)->close());
  loop.run((*silent)->close());
}

TEST(VNetNat, MapsOutgoingAndFiltersIncoming) {
  Loop loop;
  auto vnet = VNet::create();
  int lan = vnet->add_nat(asio::ip::make_address("203.0.113.1"));
  auto inside = vnet->add_host({nic("eth0", "10.0.0.2")}, lan);
  auto server = vnet->add_host({nic("eth0", "198.51.100.2")});
  auto stranger = vnet->add_host({nic("eth0", "198.51.100.3")});
  auto in = *inside->bind_udp(SocketAddr(asio::ip::make_address("10.0.0.2"), 0));
  auto srv = *server->bind_udp(SocketAddr(asio::ip::make_address("198.51.100.2"), 3478));
  auto other = *stranger->bind_udp(SocketAddr(asio::ip::make_address("198.51.100.3"), 4000));
  loop.run([&]() -> qm::Task<void> {
    std::uint8_t ping[1] = {1};
    std::vector<std::uint8_t> buf(16);
    (void)co_await in->send_to(ping, *srv->local_addr());
    auto got = co_await srv->recv_from(buf);
    EXPECT_EQ(ip_text(got->second.address()), "203.0.113.1");
    // The server may answer through the mapping; a stranger may not.
    (void)co_await other->send_to(ping, got->second);
    (void)co_await srv->send_to(ping, got->second);
    auto back = co_await in->recv_from(buf);
    EXPECT_EQ(back->second, *srv->local_addr());
  }());
  EXPECT_GE(vnet->dropped(), 1u);
}

TEST(UdpConn, StrayIcmpErrorsDoNotEndReading) {
  // A datagram to a closed port makes Windows report WSAECONNRESET on the
  // next receive unless that report is switched off; either way the socket
  // must go on receiving.
  Loop loop;
  auto net = new_real_net(loop.io.get_executor());
  auto lo = asio::ip::make_address("127.0.0.1");
  auto a = *net->bind_udp(SocketAddr(lo, 0));
  auto b = *net->bind_udp(SocketAddr(lo, 0));
  auto closed_port = *net->bind_udp(SocketAddr(lo, 0));
  auto dead = *closed_port->local_addr();
  loop.run(closed_port->close());
  bool got = false;
  loop.spawn([&]() -> qm::Task<void> {
    std::uint8_t x[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; ++i) (void)co_await a->send_to(x, dead);
    (void)co_await b->send_to(x, *a->local_addr());
    std::vector<std::uint8_t> buf(64);
    auto r = co_await qm::within(qm::real_clock(), std::chrono::seconds(5), a->recv_from(buf));
    got = r && *r && (*r)->first == 4;
  });
  // Real sockets need the reactor to wait.
  for (int i = 0; i < 500 && !got; ++i) loop.io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(got);
}

TEST(UdpConn, DatagramsLargerThanTheReadBufferAreDroppedWhole) {
  // Anyone can send a datagram of any size to a candidate's port. The read
  // buffer is the agent's (8 KiB); each datagram that does not fit is dropped,
  // and the small one behind it comes next, whole.
  Loop loop;
  auto net = new_real_net(loop.io.get_executor());
  auto lo = asio::ip::make_address("127.0.0.1");
  auto a = *net->bind_udp(SocketAddr(lo, 0));
  auto b = *net->bind_udp(SocketAddr(lo, 0));
  const std::vector<std::size_t> sizes = {8193, 9000, 16384, 8192, 65507, 20000, 1, 60000, 65507, 8200, 12000};
  std::size_t done = 0;
  std::string fault;
  bool finished = false;
  loop.spawn([&]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(8192);
    auto to = *a->local_addr();
    for (std::size_t i = 0; i < 3 * sizes.size(); ++i) {
      std::size_t size = sizes[i % sizes.size()];
      std::vector<std::uint8_t> big(size, static_cast<std::uint8_t>(0xa0 + i % 16));
      std::vector<std::uint8_t> mark = {0x4d, static_cast<std::uint8_t>(i), 0x4b};
      if (!co_await b->send_to(big, to) || !co_await b->send_to(mark, to)) {
        fault = "send failed";
        break;
      }
      auto r = co_await qm::within(qm::real_clock(), std::chrono::seconds(5), a->recv_from(buf));
      if (!r || !*r) {
        fault = "no datagram after one of " + std::to_string(size) + " bytes";
        break;
      }
      std::size_t n = (*r)->first;
      if (size <= buf.size()) {
        // It fits: it comes whole, then the mark.
        if (n != size || buf[0] != big[0] || buf[n - 1] != big[0]) {
          fault = "a datagram of " + std::to_string(size) + " bytes came as " + std::to_string(n);
          break;
        }
        r = co_await qm::within(qm::real_clock(), std::chrono::seconds(5), a->recv_from(buf));
        if (!r || !*r) {
          fault = "no mark after a datagram that fits";
          break;
        }
        n = (*r)->first;
      }
      if (n != 3 || buf[0] != 0x4d || buf[1] != static_cast<std::uint8_t>(i) || (*r)->second != *b->local_addr()) {
        fault = "after " + std::to_string(size) + " bytes came " + std::to_string(n) + " bytes, not the mark";
        break;
      }
      ++done;
    }
    finished = true;
  });
  for (int i = 0; i < 2000 && !finished; ++i) loop.io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(done, 3 * sizes.size());
  loop.run(a->close());
  loop.run(b->close());
}
