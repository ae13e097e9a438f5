// The OpenH264 fetch and download against the local test website.
#include "tests/support/test_site.hpp"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <fstream>
#include <thread>
#include <algorithm>

#include "src/encode/download.hpp"
#include "src/encode/encode.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video_encoder.hpp"
#include "src/site/site.hpp"
#include "tests/encode/h264_fixture.hpp"

namespace {
using namespace std::chrono_literals;
using qm_test::Reply;

std::string bz2(const std::string& plain) {
  unsigned int n = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 1024);
  std::string out(n, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(plain.data()),
                                     static_cast<unsigned int>(plain.size()), 9, 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    encode::steer_fetch(std::string("localhost"), site.port(), 3000ms, 6000ms);
  }
  void TearDown() override {
    encode::steer_fetch(std::nullopt, 443, 40000ms, 45000ms);
    public_mode::test_clear_trust_anchors();
  }
  encode::FetchResult get(const std::string& path = "/f") { return encode::https_fetch("localhost", path, 64); }
  qm_test::TestSite site;
};

TEST_F(Fetch, BodiesAndFraming) {
  struct Case {
    std::string reply;
    std::string body_or_error;
    bool ok;
  };
  const std::string h = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {h + "Content-Length: 10\r\n\r\n0123456789ab", "0123456789", true},
      {h + "Content-Length: 20\r\n\r\n0123456789", "Cisco sent an incomplete reply", false},
      {h + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd", true},
      {h + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "Cisco sent an incomplete reply", false},
      {h + "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\n\r\n", "abcd", true},
      {h + "Transfer-Encoding: chunked\r\n\r\n4 ;x=y\r\nabcd\r\n0\r\n\r\n", "Cisco sent an incomplete reply", false},
      {h + "Transfer-Encoding: gzip, ChunKed\r\nContent-Length: 2\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", "xyz", true},
      {h + "Content-Length : 2\r\n\r\nwhole", "whole", true},
      {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "Cisco returned 0", false},
      {"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", "Cisco returned 0", false},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "Cisco returned 302", false},
      {"HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n", "Cisco returned 404", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "Cisco sent an incomplete reply", false},
      {h + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), "the OpenH264 download is too large", false},
      {h + "Content-Length: 64\r\n\r\n" + std::string(64, 'x'), std::string(64, 'x'), true},
  };
  for (const auto& c : cases) {
    site.on("/f", Reply::raw(c.reply));
    auto r = get();
    if (c.ok) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().text;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.body_or_error);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().text, c.body_or_error) << c.reply;
    }
  }
  // The request as sent.
  auto reqs = site.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().target, "/f");
}

TEST_F(Fetch, Redirects) {
  site.on("/a", Reply::redirect(301, "/b"));
  site.on("/b", Reply::redirect(302, "https://someone@LOCALHOST:9/c?x=1"));
  site.on("/c", Reply::redirect(307, "/d"));
  site.on("/d", Reply::http(200, "done"));
  auto r = get("/a");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::string(r->begin(), r->end()), "done");
  EXPECT_EQ(site.requests().at(2).target, "/c?x=1");
  site.on("/d", Reply::redirect(308, "/e"));
  site.on("/e", Reply::http(200, "late"));
  auto four = get("/a");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().text, "Cisco redirected too many times");
  struct Case {
    std::string location, error;
  };
  const Case cases[] = {{"http://localhost/x", "Cisco redirected off HTTPS"},
                        {"//localhost/x", "Cisco redirected off HTTPS"},
                        {"  ", "Cisco redirected off HTTPS"},
                        {"relative/x", "Cisco redirected off HTTPS"},
                        {"https://other.test/x", "Cisco redirected to another site"},
                        {"https://localhost//x", "Cisco redirected to another site"},
                        // What would break the next request line.
                        {"/x\nX-Injected: 1", "Cisco redirected to an unusable address"},
                        {"/x\rX-Injected: 1", "Cisco redirected to an unusable address"},
                        {"/x y", "Cisco redirected to an unusable address"},
                        {"https://localhost/x\nX-Injected: 1", "Cisco redirected to an unusable address"}};
  for (const auto& c : cases) {
    const auto before = site.requests().size();
    site.on("/r", Reply::raw("HTTP/1.1 303 See Other\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n"));
    auto e = get("/r");
    ASSERT_FALSE(e) << c.location;
    EXPECT_EQ(e.error().text, c.error) << c.location;
    EXPECT_EQ(site.requests().size(), before + 1) << c.location;  // nothing followed
  }
}

TEST_F(Fetch, ConnectionEndings) {
  site.on("/f", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Reply::End::abrupt));
  auto abrupt = get();
  ASSERT_FALSE(abrupt);
  EXPECT_EQ(abrupt.error().text, "Cisco closed the download");
  site.on("/f", Reply::raw("", Reply::End::hang));
  const auto start = std::chrono::steady_clock::now();
  auto hung = get();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text, "Cisco took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(Unpack, LimitsAndTexts) {
  auto plain = encode::unpack_library(std::vector<std::uint8_t>{'M', 'Z', 1, 2});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 4u);
  auto exact = bz2(std::string(encode::LIBRARY_LIMIT, 'a'));
  auto e = encode::unpack_library(std::vector<std::uint8_t>(exact.begin(), exact.end()));
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->size(), encode::LIBRARY_LIMIT);
  auto big = bz2(std::string(encode::LIBRARY_LIMIT + 1, 'a'));
  auto b = encode::unpack_library(std::vector<std::uint8_t>(big.begin(), big.end()));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "the OpenH264 file is too large");
  auto small = bz2("hello");
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {{"", "decompression not finished but EOF reached"},
                        {small.substr(0, small.size() - 4), "decompression not finished but EOF reached"},
                        {"garbage!", "bzip2: bz2 header missing"},
                        {small.substr(0, 10) + std::string(30, 'z'), "bzip2: invalid data"}};
  for (const auto& c : cases) {
    auto r = encode::unpack_library(std::vector<std::uint8_t>(c.body.begin(), c.body.end()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

class Download : public h264test::LocalAppData {
 protected:
  void SetUp() override {
    LocalAppData::SetUp();
    ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    encode::steer_fetch(std::string("localhost"), site.port(), 3000ms, 6000ms);
    encode::set_software_video(false);
    encode::set_last_problem("");
  }
  void TearDown() override {
    ASSERT_TRUE(encode::wait_download_idle(20s));
    encode::set_software_video(false);
    encode::steer_fetch(std::nullopt, 443, 40000ms, 45000ms);
    public_mode::test_clear_trust_anchors();
    LocalAppData::TearDown();
  }
  std::filesystem::path part() const { return root / "Quillmere" / "openh264-2.6.0-win64.dll.part"; }
  void turn_on() {
    encode::set_software_video(true);
    ASSERT_TRUE(encode::wait_download_idle(20s));
  }
  static qm_test::TestSite::Options cisco_names() {
    qm_test::TestSite::Options o;
    o.names = {"localhost", std::string(encode::OPENH264_HOST)};
    return o;
  }
  qm_test::TestSite site{cisco_names()};
  const std::string path = std::string(encode::OPENH264_URL_PATH);
};

TEST_F(Download, GoodArchiveInstalls) {
  site.on(path, Reply::http(200, bz2(file_text(h264test::dll_source()))));
  const auto gen = encode::ENCODER_GENERATION.load();
  turn_on();
  EXPECT_TRUE(file_text(lib()) == file_text(h264test::dll_source()));
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_EQ(encode::ENCODER_GENERATION.load(), gen + 2);  // the switch, then the download
  EXPECT_FALSE(encode::OPENH264_DOWNLOAD_FAILED.load());
  EXPECT_EQ(encode::last_problem(), "");
  EXPECT_TRUE(encode::load_openh264());
  // Applying the same value again does nothing; a good file needs no fetch.
  const auto n = site.requests().size();
  encode::set_software_video(true);
  encode::set_software_video(false);
  encode::set_software_video(true);
  ASSERT_TRUE(encode::wait_download_idle(20s));
  EXPECT_EQ(site.requests().size(), n);
}

TEST_F(Download, FaultsFailWithTheirTextsAndLeaveNoFile) {
  const std::string dll = file_text(h264test::dll_source());
  struct Case {
    std::function<void()> serve;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { site.on(path, Reply::http(200, bz2("MZ" + std::string(200, 'q')))); },
       "OpenH264 download did not match Cisco's file"},
      {[&] { site.on(path, Reply::http(200, bz2(std::string(encode::LIBRARY_LIMIT + 1, 'M')))); },
       "the OpenH264 file is too large"},
      {[&] {
         site.on(path, Reply::redirect(301, "/1"));
         site.on("/1", Reply::redirect(301, "/2"));
         site.on("/2", Reply::redirect(301, "/3"));
         site.on("/3", Reply::redirect(301, "/4"));
       },
       "Cisco redirected too many times"},
      {[&] { site.on(path, Reply::redirect(302, "https://elsewhere.test/x.bz2")); }, "Cisco redirected to another site"},
      {[&] { site.on(path, Reply::raw("", Reply::End::hang)); }, "Cisco took too long"},
      {[&] { site.on(path, Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + bz2(dll).substr(0, 1000))); },
       "Cisco sent an incomplete reply"},
  };
  for (const auto& c : cases) {
    encode::set_software_video(false);
    c.serve();
    turn_on();
    EXPECT_EQ(encode::last_problem(), encode::download_failure_text(c.reason));
    EXPECT_TRUE(encode::OPENH264_DOWNLOAD_FAILED.load());
    EXPECT_TRUE(encode::SOFTWARE_VIDEO.load());
    EXPECT_FALSE(std::filesystem::exists(lib())) << c.reason;
    EXPECT_FALSE(std::filesystem::exists(part())) << c.reason;
  }
}

#ifndef _WIN32
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string n;
    if (std::getline(f, n)) names.push_back(n);
  }
  return names;
}
#endif

// Turning the setting on says so in the log, download or not, and the
// download's threads carry their names (cut to 15 bytes on Linux).
TEST_F(Download, TurningOnSaysSoAndTheThreadsAreNamed) {
  site.on(path, Reply::raw("", Reply::End::hang));
  encode::steer_fetch(std::string("localhost"), site.port(), 3000ms, 1500ms);
  testing::internal::CaptureStdout();
  encode::set_software_video(true);
#ifndef _WIN32
  std::vector<std::string> names;
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (int i = 0; i < 200 && !(has("openh264-downlo") && has("openh264-https")); ++i) {
    std::this_thread::sleep_for(10ms);
    names = thread_names();
  }
  EXPECT_TRUE(has("openh264-downlo"));
  EXPECT_TRUE(has("openh264-https"));
#endif
  ASSERT_TRUE(encode::wait_download_idle(20s));
  encode::set_software_video(false);
  encode::set_software_video(false);  // no change: no line
  encode::steer_elevated(true);
  encode::set_software_video(true);  // refused as administrator: still the line
  encode::steer_elevated(false);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "H.264 encoder: OpenH264 (software video is on)\n";
  EXPECT_EQ(out, line + line);
}

TEST_F(Download, ElevatedCopyNeverDownloads) {
  encode::steer_elevated(true);
  turn_on();
  encode::steer_elevated(false);
  EXPECT_EQ(encode::last_problem(), encode::kElevatedRefusal);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(encode::SOFTWARE_VIDEO.load());
}

TEST_F(Download, AStaleFileIsReplacedAndTheSwitchAlreadyOnStillProvides) {
  // A file that starts with "MZ" but has another digest does not count as
  // present.
  write("MZ" + std::string(200, 's'));
  site.on(path, Reply::http(200, bz2(file_text(h264test::dll_source()))));
  // The switch was turned on elsewhere (the output check), then the setting
  // is applied as on.
  encode::SOFTWARE_VIDEO = true;
  turn_on();
  EXPECT_TRUE(file_text(lib()) == file_text(h264test::dll_source()));
}

}  // namespace
