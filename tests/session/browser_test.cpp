// Headless Chromium as the viewer, through the real link and the test
// website: it engages, gets the host's answer, connects over the host's own
// ICE agent and decodes the stand-in picture; the session code the host
// reports is the one both certificates' fingerprints give. Everything runs
// in a network namespace this test makes, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/runtime.hpp"
#include "src/e2e/key_material.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/site/site.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"
#include "src/session/session.hpp"
#include "src/session/session_code.hpp"
#include "src/session/shared_stream.hpp"
#include "tests/support/chromium.hpp"
#include "tests/session/fake_peer.hpp"
#include "tests/support/picture_producer.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = qm::asio;
using session_test::Lines;
using session_test::wait_until;

bool can_run(std::string& why) {
  why = qm_test::chromium_missing();
  if (why.empty()) why = qm_test::enter_test_network();
  return why.empty();
}

std::optional<std::string> fingerprint_of(const std::string& sdp) {
  std::smatch m;
  static const std::regex re("a=fingerprint:sha-256 ([0-9A-Fa-f:]+)");
  if (!std::regex_search(sdp, m, re)) return std::nullopt;
  return conninfo::normalize_fingerprint(m[1].str());
}

struct Recorded final : public_mode::OutputLines {
  explicit Recorded(Lines& l) : lines(l) {}
  void err(std::string_view l) override { lines.add(l); }
  void out(std::string_view) override {}
  Lines& lines;
};

struct Sessions final : public_mode::SessionStarter {
  qm::Task<void> run(public_mode::ViewerSessionArgs a) override {
    // The built-in STUN server has no name to resolve in here.
    a.stun_urls = {"stun:198.18.0.1:3478"};
    return peer::session_task(std::move(a));
  }
};

TEST(Chromium, EngagesThroughTheWebsiteAndDecodesTheSharedPicture) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  auto rt = std::move(*qm::Runtime::create(4));
  Lines err;
  public_mode::Neighbours n = public_mode::stand_in_neighbours();
  n.lines = std::make_shared<Recorded>(err);
  n.sessions = std::make_shared<Sessions>();
  auto nb = std::make_shared<const public_mode::Neighbours>(std::move(n));
  peer::session_env().err_line = [&](std::string_view l) { err.add(l); };
  peer::session_env().out_line = [&](std::string_view l) { err.add(l); };
  qm_test::ProducerStats produced;
  peer::set_capture_body([&produced](capture::CaptureArgs a) { qm_test::canned_picture_main(std::move(a), produced); });

  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  qm_test::TestSite::Options plain;
  plain.tls = false;
  qm_test::TestSite pages(plain);
  ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
  public_mode::Saved settings;
  settings.site = "https://site.test";
  settings.name = "Desk";
  settings.token = "tok";
  settings.public_key = "pk";
  settings.sharing = true;
  settings.website_api = true;
  settings.ask_view = false;
  settings.upnp = false;
  auto [secret, psk] = e2e::new_key_material();
  settings.e2e_secret = secret;
  settings.e2e_psk = psk;
  public_mode::STARTED_MS = qm::real_clock().wall_ms() - 3'600'000;
  auto app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);

  public_mode::DialRequest r;
  r.host = "127.0.0.1";
  r.port = site.port();
  r.ws = *public_mode::ws_target(site.url("127.0.0.1"), "/agent");
  auto dialed = asio::co_spawn(rt->executor(), public_mode::dial_website(r), asio::use_future).get();
  ASSERT_TRUE(dialed.ws) << dialed.error.text;
  auto done = asio::co_spawn(rt->executor(), public_mode::run_link(std::move(dialed.ws), app, settings, nb), asio::use_future);
  auto web = agents.next_conn();
  ASSERT_TRUE(web);
  ASSERT_EQ(web->next_of_type("hello").value("type", ""), "hello");
  web->send_json({{"type", "engage"}, {"viewer", "v1"}});
  ASSERT_EQ(web->next_of_type("armed").value("viewer", ""), "v1");

  auto dir = std::filesystem::temp_directory_path() / ("quillmere-session-browser-" + std::to_string(getpid()));
  qm_test::Chromium browser;
  {
    qm_test::ViewerSite viewer(pages, web, "v1");
    auto started = browser.start(dir, viewer.page_url());
    ASSERT_TRUE(started) << started.error().text;

    // The picture decodes in the page.
    json last;
    bool decoded = wait_until(
        [&] {
          for (auto& j : viewer.reports())
            if (j.contains("video") && j["video"].value("framesDecoded", 0) >= 30) {
              last = j;
              return true;
            }
          return false;
        },
        60s);
    std::string lines;
    for (auto& l : err.all()) lines += "  " + l + "\n";
    ASSERT_TRUE(decoded) << "no picture; host lines:\n" << lines << "chromium:\n" << browser.log_tail();
    EXPECT_EQ(last["video"].value("frameWidth", 0), qm_test::PICTURE_WIDTH);
    EXPECT_EQ(last["transport"].value("dtlsState", ""), "connected");
    EXPECT_GT(produced.frames.load(), 0u);
    EXPECT_EQ(produced.starts.load(), 1u);

    // The answer as the website got it: the session's exact text with the
    // link's "viewer" key, relay lines left out.
    std::optional<std::string> answer;
    for (auto& t : viewer.host_texts())
      if (t.find(R"("type":"webrtc_answer")") != std::string::npos) answer = t;
    ASSERT_TRUE(answer);
    auto sdp = json::parse(*answer)["answer"]["sdp"].get<std::string>();
    std::string expected = R"({"answer":{"sdp":)";
    json_text::append_quoted(expected, sdp);
    expected += R"(,"type":"answer"},"from":"vell","type":"webrtc_answer","viewer":"v1"})";
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(sdp.find("typ relay"), std::string::npos);
    EXPECT_NE(sdp.find("vell-picture"), std::string::npos);
    std::size_t candidates = 0;
    for (auto& t : viewer.host_texts())
      if (t.starts_with(R"({"candidate":{"candidate":"candidate:)")) {
        ++candidates;
        EXPECT_NE(t.find(R"(","sdpMLineIndex":0,"sdpMid":"0"},"from":"vell","type":"webrtc_ice_candidate","viewer":"v1"})"),
                  std::string::npos)
            << t;
      }

    // The session code from both fingerprints.
    std::optional<std::string> offer;
    for (auto& j : viewer.reports())
      if (j.contains("offer")) offer = j["offer"].get<std::string>();
    ASSERT_TRUE(offer);
    auto host_fp = fingerprint_of(sdp), viewer_fp = fingerprint_of(*offer);
    ASSERT_TRUE(host_fp && viewer_fp);
    auto code = conninfo::code_of_pair(*host_fp, *viewer_fp);
    ASSERT_TRUE(wait_until([&] { return err.count("encrypted (DTLS-SRTP); session code " + code + ".") == 1; }, 5s))
        << lines;
    EXPECT_EQ(err.count("Quillmere session: connected; the viewer offered "), 1u);
    auto banner = peer::banner_viewers();
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_EQ(banner[0].code, code);
    std::printf("host candidates sent: %zu; frames produced %llu; session code %s\n", candidates,
                static_cast<unsigned long long>(produced.frames.load()), code.c_str());

    // The website lets the viewer go: the session ends, the viewer leaves
    // the banner and the producer stops.
    web->send_json({{"type", "release"}, {"viewer", "v1"}});
    EXPECT_TRUE(wait_until([&] { return err.count("Quillmere process after a viewer session") == 1; }, 10s)) << lines;
    EXPECT_TRUE(wait_until([] { return peer::banner_viewers().empty(); }));
    EXPECT_TRUE(wait_until([] { return !peer::shared_stream_view().thread; }));
    browser.stop();
  }
  web->drop();
  done.wait_for(5s);
  rt->shutdown();
  public_mode::test_clear_trust_anchors();
  peer::session_env() = peer::SessionEnv();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
