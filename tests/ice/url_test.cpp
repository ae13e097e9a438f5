#include <gtest/gtest.h>

#include "ice/url.hpp"

using namespace ice;

TEST(IceUrl, ParsesSchemesHostsPortsAndTransports) {
  struct Case {
    const char* text;
    SchemeType scheme;
    const char* host;
    std::uint16_t port;
    ProtoType proto;
  } cases[] = {
      {"stun:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp},
      {"STUN:192.0.2.1:19302", SchemeType::Stun, "192.0.2.1", 19302, ProtoType::Udp},
      {"stuns:stun.example.org", SchemeType::Stuns, "stun.example.org", 5349, ProtoType::Tcp},
      {"turns:192.0.2.1", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Tcp},
      {"turn:192.0.2.1?transport=tcp", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Tcp},
      {"turns:192.0.2.1?transport=udp", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Udp},
      {"turn:[2001:db8::1]:3479", SchemeType::Turn, "2001:db8::1", 3479, ProtoType::Udp},
      {"turn:user:secret@relay.example:3478", SchemeType::Turn, "relay.example", 3478, ProtoType::Udp},
  };
  for (auto& c : cases) {
    auto u = url::parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().display();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->proto, c.proto) << c.text;
    EXPECT_TRUE(u->username.empty() && u->password.empty());
  }
}

TEST(IceUrl, RefusesWithTheRightErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"stun://192.0.2.1", "invalid url"},
      {"192.0.2.1", "unknown scheme type"},
      {"ftp:192.0.2.1", "unknown scheme type"},
      {"stun:192.0.2.1?transport=udp", "queries not supported in stun address"},
      {"turn:192.0.2.1?transport=sctp", "invalid transport protocol type"},
      {"turn:192.0.2.1?proto=udp", "invalid query"},
      {"turn:192.0.2.1?transport=udp&x=1", "invalid query"},
      {"turn:192.0.2.1?Transport=udp", "invalid query"},
      {"stun:", "invalid hostname"},
  };
  for (auto& c : cases) {
    auto u = url::parse_url(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().display(), c.error) << c.text;
  }
  auto port = url::parse_url("stun:192.0.2.1:99999");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().code(), IceErrorCode::ParseUrl);
}
