#include <gtest/gtest.h>

#include <random>

#include "base/runtime.hpp"
#include "src/site/site.hpp"
#include "src/elevation/updater/get.hpp"
#include "tests/support/test_site.hpp"

using namespace std::chrono_literals;
using qm_test::Reply;
using qm_test::TestSite;

namespace {

struct Get : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  TestSite site;
  void SetUp() override { ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem())); }
  void TearDown() override { public_mode::test_clear_trust_anchors(); }
  qm::Result<public_mode::HttpReply> get(std::string path, std::uint64_t limit = 65536,
                                         std::chrono::steady_clock::duration total = 20s) {
    return rt->block_on(updater::https_get(site.url(), std::move(path), limit, total));
  }
  static std::string body(const public_mode::HttpReply& r) { return std::string(r.body.begin(), r.body.end()); }
};

TEST_F(Get, FollowsThreeRedirectsAndNoMore) {
  site.on("/a", Reply::redirect(301, "/b"));
  site.on("/b", Reply::redirect(302, site.url() + "/c"));
  site.on("/c", Reply::redirect(307, "/d"));
  site.on("/d", Reply::http(200, "end"));
  auto r = get("/a");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(body(*r), "end");
  EXPECT_EQ(site.requests().size(), 4u);
  EXPECT_EQ(site.requests()[0].headers.size(), 2u);  // Host and Connection only

  site.on("/d", Reply::redirect(308, "/e"));
  site.on("/e", Reply::http(200, "never"));
  auto loop = get("/a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text, "website redirected too many times");
  EXPECT_EQ(site.requests().size(), 8u);  // no fifth request

  // A page that sends the caller back to itself ends the same way.
  site.on("/loop", Reply::redirect(302, "/loop"));
  auto self = get("/loop");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text, "website redirected too many times");
  EXPECT_EQ(site.requests().size(), 12u);
}

TEST_F(Get, WhatCountsAsARedirect) {
  site.on("/304", Reply::http(304, ""));
  site.on("/300", Reply::http(300, "choices", {{"Location", "/x"}}));
  site.on("/x", Reply::http(200, "x"));
  EXPECT_EQ(get("/304")->status, 304);
  EXPECT_EQ(body(*get("/300")), "choices");
  site.on("/blank", Reply::raw("HTTP/1.1 302 Found\r\nLocation : /x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(get("/blank").error().text, "HTTP error: 302");
  site.on("/two", Reply::raw("HTTP/1.1 302 Found\r\nlocation:   \r\nLOCATION: /x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(body(*get("/two")), "x");
  site.on("/headless", Reply::raw("HTTP/1.1 303 See\r\nLocation: /x\r\n"));
  EXPECT_FALSE(get("/headless"));
  site.on("/away", Reply::redirect(302, "https://elsewhere.test/x"));
  EXPECT_EQ(get("/away").error().text, "website redirected to another host");
}

// Another port of the website's host is another service: a redirect there
// is not followed, however the Location names it.
TEST_F(Get, ARedirectToAnotherPortOfTheSameHostIsNotFollowed) {
  TestSite other;
  ASSERT_TRUE(public_mode::test_add_trust_anchor(other.ca_pem()));
  other.on("/x", Reply::http(200, "from another port"));
  site.on("/x", Reply::http(200, "x"));
  const std::string port = std::to_string(site.port()), elsewhere = std::to_string(other.port());
  for (const std::string& location : {"https://127.0.0.1:" + elsewhere + "/x", std::string("https://127.0.0.1/x")}) {
    const auto before = other.requests().size();
    site.on("/r", Reply::redirect(302, location));
    auto r = get("/r");
    ASSERT_FALSE(r) << location << " was followed";
    EXPECT_EQ(r.error().text, "website redirected to another port") << location;
    EXPECT_EQ(other.requests().size(), before) << location;
  }
  // The same port, written out, is followed.
  site.on("/r", Reply::redirect(302, "https://127.0.0.1:" + port + "/x"));
  auto same = get("/r");
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(body(*same), "x");
}

// A Location goes into the next request line; one that would break it is
// not followed, and nothing more is sent.
TEST_F(Get, ALocationThatWouldBreakTheRequestLineIsRefused) {
  site.on("/x", Reply::http(200, "x"));
  for (std::string location : {"/x\nX-Injected: 1", "/x\rX-Injected: 1", "/x X-Injected: 1", "/x\tY", "/x\x7f",
                               "https://127.0.0.1/x\nX-Injected: 1"}) {
    const auto before = site.requests().size();
    site.on("/r", Reply::raw("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
    auto r = get("/r");
    ASSERT_FALSE(r) << location;
    EXPECT_EQ(r.error().text, "website redirected to an unusable address") << location;
    EXPECT_EQ(site.requests().size(), before + 1) << location;
  }
  for (const auto& q : site.requests()) EXPECT_EQ(q.headers.size(), 2u);
}

TEST_F(Get, BodyLimitAndOneOverallDeadline) {
  site.on("/big", Reply::http(200, std::string(1000, 'b')));
  EXPECT_EQ(get("/big", 1000)->body.size(), 1000u);
  EXPECT_EQ(get("/big", 999).error().text, "response is too large");
  // Each answer comes in time, but the chain as a whole does not.
  Reply slow;
  slow.pieces = {{"HTTP/1.1 302 Found\r\nLocation: /slow\r\nContent-Length: 0\r\n\r\n", 400ms}};
  site.on("/slow", slow);
  auto start = std::chrono::steady_clock::now();
  auto r = get("/slow", 1000, 1s);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_LE(site.requests().size(), 5u);
}

TEST(Location, MutatedHeadsAreReadSafely) {
  const std::string seed = "HTTP/1.1 302 Found\r\nX: y\r\nLocation: /next\r\n\r\nbody";
  std::mt19937 rng(11);
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    std::string t = seed;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n && !t.empty(); ++k) {
      std::size_t at = rng() % t.size();
      if (rng() % 2)
        t.erase(at, 1 + rng() % 4);
      else
        t.insert(at, 1, "\r\n: Ll\xff"[rng() % 7]);
    }
    if (auto l = updater::location_of(t)) {
      EXPECT_FALSE(l->empty());
    }
  }
}

}  // namespace
