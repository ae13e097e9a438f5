#include <gtest/gtest.h>

#include "src/site/site.hpp"

using namespace public_mode;

namespace {

struct SiteCase {
  const char* in;
  const char* host;  // nullptr: an error is expected
  int port;
  bool tls;
  const char* header_or_error;
};

TEST(NormaliseSite, AddressesAndTheirErrors) {
  const SiteCase cases[] = {
      {"  https://h.example//  ", "h.example", 443, true, "h.example"},
      {"https://h/api/x?y", "h", 443, true, "h"},
      {"https://h:443", "h", 443, true, "h"},
      {"https://h:8443", "h", 8443, true, "h:8443"},
      {"http://h:80", "h", 80, false, "h"},
      {"http://h:443", "h", 443, false, "h:443"},
      {"https://h:ab", "h:ab", 443, true, "h:ab"},
      {"https://[::1]", "[::1]", 443, true, "[::1]"},
      {"https://[::1]:8443/x", "[::1]", 8443, true, "[::1]:8443"},
      {"https://h?q=1", "h?q=1", 443, true, "h?q=1"},
      {"https://:443", "", 443, true, ""},
      {"HTTPS://h", nullptr, 0, false, "website address is not usable"},
      {"ftp://h", nullptr, 0, false, "website address is not usable"},
      {"https://", nullptr, 0, false, "website address is not usable"},
      {"https://u@h", nullptr, 0, false, "website address is not usable"},
      {"h.example", nullptr, 0, false, "website address is not usable"},
      {"https://h:0", nullptr, 0, false, "website address is not usable"},
      {"https://h:", nullptr, 0, false, "cannot parse integer from empty string"},
      {"https://h:70000", nullptr, 0, false, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = normalise_site(c.in);
    if (!c.host) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.header_or_error) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->tls, c.tls) << c.in;
    EXPECT_EQ(r->host_header, c.header_or_error) << c.in;
  }
}

struct RedirectCase {
  const char* site;
  const char* path;
  const char* location;
  const char* new_site;  // nullptr: error
  const char* new_path_or_error;
};

TEST(RedirectTarget, FollowsOnlySameHostAndNeverDropsTls) {
  const RedirectCase cases[] = {
      {"https://h", "/a/b", "c", "https://h", "/a/c"},
      {"https://h", "/a/b", "/d?x=1", "https://h", "/d"},
      {"https://h", "/a/b", "https://H/e", "https://H", "/e"},
      {"https://h", "/a/b", "https://h:8443/e", "https://h:8443", "/e"},
      {"https://h", "/a/b", "https://h:443/e/f?g", "https://h", "/e/f"},
      {"https://h", "/a/b", " https://h ", "https://h", "/"},
      {"https://h//", "/a/b", "//other/x", "https://h", "//other/x"},
      {"https://h", "x", "y", "https://h", "/y"},
      {"https://h", "/a/b", "", "https://h", "/a/"},
      {"http://h", "/a", "https://h/e", "https://h", "/e"},
      {"https://h", "/a/b", "http://h/e", nullptr, "website redirected to a non-TLS address"},
      {"https://h", "/a/b", "https://other/e", nullptr, "website redirected to another host"},
      {"https://h", "/a/b", "https://h:/e", nullptr, "cannot parse integer from empty string"},
      {"ftp://h", "/a/b", "https://h/e", nullptr, "website address is not usable"},
  };
  for (const auto& c : cases) {
    auto r = redirect_target(c.site, c.path, c.location);
    if (!c.new_site) {
      ASSERT_FALSE(r) << c.location;
      EXPECT_EQ(r.error().text, c.new_path_or_error) << c.location;
      continue;
    }
    ASSERT_TRUE(r) << c.location << ": " << r.error().text;
    EXPECT_EQ(r->first, c.new_site) << c.location;
    EXPECT_EQ(r->second, c.new_path_or_error) << c.location;
  }
}

TEST(TlsClientConfig, CarriesTheBuiltInRootsAndRefusesBadServerNames) {
  EXPECT_GE(built_in_anchor_count(), 100u);
  auto cfg = tls_client_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(cfg.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  SSL* ssl = SSL_new(cfg.get());
  EXPECT_TRUE(tls_set_server_name(ssl, "site.example"));
  EXPECT_TRUE(tls_set_server_name(ssl, "127.0.0.1"));
  EXPECT_TRUE(tls_set_server_name(ssl, "[::1]"));
  for (const char* bad : {"", "h:ab", "-h.example", "a..b", "h?q=1", "sp ace"}) {
    auto r = tls_set_server_name(ssl, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid dns name");
  }
  SSL_free(ssl);
}

}  // namespace
