#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.hpp"
#include "src/site/https.hpp"
#include "src/site/site.hpp"
#include "tests/support/test_site.hpp"

using namespace public_mode;
using namespace std::chrono_literals;
using qm_test::Reply;
using qm_test::TestSite;

namespace {

std::string body_of(const HttpReply& r) { return std::string(r.body.begin(), r.body.end()); }

struct ParseCase {
  std::string raw;
  int status;           // -1: an error is expected
  std::string body_or_error;
};

TEST(ReadHttpResponse, StatusLengthsAndChunks) {
  const std::string big_chunk_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const ParseCase cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", 200, "0123456789"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567", -1, "response was incomplete"},
      {"HTTP/1.1 200 OK\r\ncontent-length : 3\r\n\r\nabcdef", 200, "abcdef"},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +3\r\n\r\nabcdef", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: x\r\n\r\nabcdef", 200, "abcdef"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\ntrailer: x\r\n", 200, "abcde"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", -1, "response was incomplete"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", -1, "response was incomplete"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", -1, "response was incomplete"},
      // Sizes whose "size + 2" would wrap around 64 bits, and one beyond 64 bits.
      {big_chunk_head + "ffffffffffffffff\r\nab\r\n0\r\n\r\n", -1, "response was incomplete"},
      {big_chunk_head + "fffffffffffffffe\r\nab\r\n0\r\n\r\n", -1, "response was incomplete"},
      {big_chunk_head + "1ffffffffffffffff\r\nab\r\n", -1, "response was incomplete"},
      {"HTTP/1.1 OK fine\r\n\r\nx", 0, "x"},
      {"HTTP/1.1\r\n\r\n", 0, ""},
      {"HTTP/1.1 +301 Moved\r\n\r\n", 301, ""},
      {"HTTP/1.1 200 OK\r\n", -1, "response was incomplete"},
      {"", -1, "response was incomplete"},
      {"HTTP/1.1 200 \xff\r\n\r\n", -1, "response was incomplete"},
  };
  for (const auto& c : cases) {
    auto r = read_http_response(c.raw);
    if (c.status < 0) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().text, c.body_or_error) << c.raw;
    } else {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().text;
      EXPECT_EQ(r->status, c.status) << c.raw;
      EXPECT_EQ(body_of(*r), c.body_or_error) << c.raw;
    }
  }
}

TEST(ReadHttpResponse, ChunkedBodyIsBoundedAt40MiB) {
  std::string chunk(1 << 20, 'x');
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) raw += "100000\r\n" + chunk + "\r\n";
  auto at_limit = read_http_response(raw + "0\r\n\r\n");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body.size(), kMaxChunkedBody);
  auto over = read_http_response(raw + "1\r\nx\r\n0\r\n\r\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "response is too large");
  EXPECT_EQ(http_error(502).text, "HTTP error: 502");
}

// Runs site_request against the test website; the site's CA is trusted only
// when `trust` is set.
struct SiteRequest : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  void SetUp() override { test_clear_trust_anchors(); }
  void TearDown() override {
    test_clear_trust_anchors();
    test_set_resolver({});
  }
  qm::Result<qm::Bytes> get(const std::string& site, std::string path, std::size_t limit = 1 << 20,
                            SiteLimits limits = {}) {
    auto a = normalise_site(site);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + (a ? a->host_header : "") + "\r\nConnection: close\r\n\r\n";
    return rt->block_on(site_request(site, req, limit, limits));
  }
};

TEST_F(SiteRequest, TrustsTheTestAnchorOnlyWhenAdded) {
  TestSite site;
  site.on("/api/agent/release", Reply::http(200, "{\"ok\":true}"));
  auto refused = get(site.url(), "/api/agent/release");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;

  ASSERT_TRUE(test_add_trust_anchor(site.ca_pem()));
  auto raw = get(site.url(), "/api/agent/release");
  ASSERT_TRUE(raw) << raw.error().text;
  auto reply = read_http_response(std::string(raw->begin(), raw->end()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(body_of(*reply), "{\"ok\":true}");
  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);  // the refused handshake never sent its request
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(site.port()));
  ASSERT_EQ(seen[0].headers.size(), 2u);  // Host and Connection, nothing else
  EXPECT_EQ(seen[0].headers[1].first, "Connection");
}

TEST_F(SiteRequest, ChecksTheNameInTheCertificate) {
  TestSite::Options o;
  o.names = {"site.test"};
  TestSite site(o);
  site.on("/", Reply::http(200, "hi"));
  ASSERT_TRUE(test_add_trust_anchor(site.ca_pem()));
  test_set_resolver([](const std::string&) -> qm::Result<std::vector<asio::ip::address>> {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  });
  auto named = get(site.url("site.test"), "/");
  ASSERT_TRUE(named) << named.error().text;
  auto other = get(site.url("other.test"), "/");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text.find("certificate"), std::string::npos) << other.error().text;
  auto by_ip = get(site.url("127.0.0.1"), "/");  // the certificate names no address
  ASSERT_FALSE(by_ip);
}

TEST_F(SiteRequest, PlainHttpSendsTheSameRequestWithoutTls) {
  TestSite::Options o;
  o.tls = false;
  TestSite site(o);
  site.on("/x", Reply::http(201, "made"));
  auto raw = get(site.url(), "/x");
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(body_of(*read_http_response(std::string(raw->begin(), raw->end()))), "made");
}

TEST_F(SiteRequest, AnswerSizeLimitAndEndings) {
  TestSite site;
  ASSERT_TRUE(test_add_trust_anchor(site.ca_pem()));
  const std::string exact = "HTTP/1.1 200 OK\r\n\r\n" + std::string(40000, 'a');
  site.on("/exact", Reply::raw(exact));
  site.on("/truncated", Reply::raw("HTTP/1.1 200 OK\r\n\r\nabc", Reply::End::abrupt));
  site.on("/slow", [] {
    Reply r;
    r.pieces = {{"HTTP/1.1 200 OK\r\n", 0ms}, {"Content-Length: 2\r\n\r\n", 150ms}, {"ok", 150ms}};
    return r;
  }());
  EXPECT_TRUE(get(site.url(), "/exact", exact.size()));
  auto over = get(site.url(), "/exact", exact.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "response is too large");
  auto cut = get(site.url(), "/truncated");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text.find("unexpected eof"), std::string::npos) << cut.error().text;
  // Pieces that each come within the idle limit are read whole.
  SiteLimits patient;
  patient.idle = 2s;
  auto slow = get(site.url(), "/slow", 1 << 20, patient);
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(body_of(*read_http_response(std::string(slow->begin(), slow->end()))), "ok");
}

TEST_F(SiteRequest, ASilentWebsiteRunsIntoTheDeadlines) {
  TestSite site;
  ASSERT_TRUE(test_add_trust_anchor(site.ca_pem()));
  site.on("/silent", Reply::raw("HTTP/1.1 200 OK\r\n", Reply::End::hang));
  SiteLimits quick;
  quick.idle = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto idle = get(site.url(), "/silent", 1 << 20, quick);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, qm::ErrorKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A trickle that keeps each read inside the idle limit still ends at the
  // limit for the whole request.
  Reply trickle;
  for (int i = 0; i < 50; ++i) trickle.pieces.push_back({"x", 100ms});
  trickle.pieces.insert(trickle.pieces.begin(), {"HTTP/1.1 200 OK\r\n\r\n", 0ms});
  trickle.end = Reply::End::hang;
  site.on("/trickle", trickle);
  SiteLimits bounded;
  bounded.idle = 1s;
  bounded.total = 600ms;
  auto total = get(site.url(), "/trickle", 1 << 20, bounded);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, qm::ErrorKind::timed_out);

  // A server that accepts TCP and never starts TLS.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  SiteLimits handshake;
  handshake.handshake = 300ms;
  auto hs = get("https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()), "/", 1 << 20, handshake);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind, qm::ErrorKind::timed_out);
}

// Which family a request ends up on, with the name lookup scripted.
TEST_F(SiteRequest, TriesIpv4FirstAndIpv6AsTheFallback) {
  TestSite::Options o6;
  o6.bind = "::1";
  o6.names = {"site.test"};
  TestSite v6(o6);
  v6.on("/", Reply::http(200, "six"));
  ASSERT_TRUE(test_add_trust_anchor(v6.ca_pem()));
  const std::string site = "https://site.test:" + std::to_string(v6.port());
  auto resolve_to = [](std::vector<std::string> addrs) {
    return [addrs](const std::string&) -> qm::Result<std::vector<asio::ip::address>> {
      std::vector<asio::ip::address> out;
      for (const auto& a : addrs) out.push_back(asio::ip::make_address(a));
      return out;
    };
  };

  // Only IPv6 addresses: connects over IPv6.
  test_set_resolver(resolve_to({"::1"}));
  auto only6 = get(site, "/");
  ASSERT_TRUE(only6) << only6.error().text;

  // IPv4 refused (nothing listens on the site's port at 127.0.0.1), IPv6
  // accepts: the IPv4 error is dropped and the answer comes over IPv6.
  test_set_resolver(resolve_to({"127.0.0.1", "::1"}));
  auto fell_back = get(site, "/");
  ASSERT_TRUE(fell_back) << fell_back.error().text;

  // No address in either family, and a name that does not resolve at all.
  test_set_resolver(resolve_to({}));
  auto none = get(site, "/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "website address did not resolve");
  test_set_resolver([](const std::string&) -> qm::Result<std::vector<asio::ip::address>> {
    return qm::fail("failed to look up address information: no such host");
  });
  auto unresolved = get(site, "/");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text, "failed to look up address information: no such host");
}

}  // namespace
