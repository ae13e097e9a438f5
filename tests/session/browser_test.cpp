// Headless Chromium as the viewer, through the real link and the test
// website: it engages, gets the host's answer, connects over the host's own
// ICE agent and shows the screen as the real capture loop and the software
// encoder send it (the capture stand-in's scripted desktop: red left, blue
// right); the status texts arrive on its data channel, its bandwidth
// estimates reach the capture loop, its sound switch, key-frame and quality
// requests take effect, and the session code the host reports is the one
// both certificates' fingerprints give. Everything runs
// in a network namespace this test makes, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "platform/capture.hpp"
#include "src/capture/frames.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"
#include "src/session/status.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/site/site.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"
#include "src/session/session.hpp"
#include "src/session/session_code.hpp"
#include "src/session/shared_stream.hpp"
#include "tests/rtc/browser/coturn.hpp"
#include "tests/support/browser_host.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/linked_desk.hpp"
#include "tests/session/fake_peer.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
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

namespace pc = platform::capture;

constexpr int SCREEN_W = 640, SCREEN_H = 480;

// Red on the left, blue on the right, and a band of noise along the bottom
// that changes with every step, so the screen keeps changing and the video
// carries enough for the viewer's estimate to rise.
pc::Pixels desktop(int step) {
  pc::Pixels p;
  p.width = SCREEN_W;
  p.height = SCREEN_H;
  p.bgra.resize(std::size_t{SCREEN_W} * SCREEN_H * 4);
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(step + 1);
  for (int y = 0; y < SCREEN_H; ++y)
    for (int x = 0; x < SCREEN_W; ++x) {
      auto* q = &p.bgra[(std::size_t(y) * SCREEN_W + x) * 4];
      bool left = x < SCREEN_W / 2;
      q[0] = left ? 0 : 255;
      q[1] = 0;
      q[2] = left ? 255 : 0;
      q[3] = 255;
      if (y >= SCREEN_H - 96) {
        seed = seed * 1664525u + 1013904223u;
        q[0] = static_cast<std::uint8_t>(seed >> 24);
        q[1] = static_cast<std::uint8_t>(seed >> 16);
        q[2] = static_cast<std::uint8_t>(seed >> 8);
      }
    }
  return p;
}

// The scripted screen, changing every 50 ms while the test runs.
struct ScriptedScreen {
  std::atomic<bool> stop{false};
  std::thread t;
  ScriptedScreen() {
    pc::standin::reset();
    pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, SCREEN_W, SCREEN_H}}}, false, {}});
    pc::standin::set_desktop(0, 0, desktop(0));
    t = std::thread([this] {
      for (int i = 1; !stop; ++i) {
        pc::standin::set_desktop(0, 0, desktop(i));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~ScriptedScreen() {
    stop = true;
    t.join();
    pc::standin::reset();
  }
};

// The colour at (fx, fy) of the video's current picture, as fractions.
const char* PIXELS = R"JS((() => {
  const v = document.querySelector('video');
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const at = (fx, fy) => Array.from(g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data.slice(0, 3));
  return {w: c.width, h: c.height, left: at(0.25, 0.4), right: at(0.75, 0.4)};
})())JS";

bool near(const json& rgb, int r, int g, int b) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  return std::abs(rgb[0].get<int>() - r) <= 40 && std::abs(rgb[1].get<int>() - g) <= 40 && std::abs(rgb[2].get<int>() - b) <= 40;
}

std::optional<std::uint32_t> lowest_estimate() {
  std::lock_guard lk(capture::REMB_ESTIMATES.mu);
  std::optional<std::uint32_t> best;
  for (auto& e : capture::REMB_ESTIMATES.list)
    if (e.stamp != 0 && (!best || e.estimate < *best)) best = e.estimate;
  return best;
}

// The named part of the page's newest report that has it ({} when none has).
json newest(const qm_test::ViewerSite& viewer, const char* key) {
  auto reports = viewer.reports();
  for (auto it = reports.rbegin(); it != reports.rend(); ++it)
    if (it->is_object() && it->contains(key) && (*it)[key].is_object()) return (*it)[key];
  return json::object();
}

// Frames the page decoded per second over its reports of the last `span`.
double decode_rate(const qm_test::ViewerSite& viewer, double span_ms) {
  auto reports = viewer.reports();
  std::optional<std::pair<double, double>> last, first;
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    if (!it->is_object() || !it->contains("video") || !it->contains("t")) continue;
    std::pair<double, double> p{(*it)["t"].get<double>(), (*it)["video"].value("framesDecoded", 0.0)};
    if (!last) last = p;
    else if (last->first - p.first <= span_ms) first = p;
    else break;
  }
  if (!first || last->first <= first->first) return 0;
  return (last->second - first->second) * 1000.0 / (last->first - first->first);
}

// Sends a text on the viewer's data channel.
bool viewer_sends(qm_test::Chromium& browser, const std::string& text) {
  std::string quoted;
  json_text::append_quoted(quoted, text);
  auto r = browser.evaluate("window.qm_dc.send(" + quoted + "), true", 5s);
  return r && *r == true;
}

bool has_text(qm_test::Chromium& browser, const std::string& part) {
  auto r = browser.evaluate("window.hostTexts", 5s);
  if (!r || !r->is_array()) return false;
  for (auto& t : *r)
    if (t.is_string() && t.get<std::string>().find(part) != std::string::npos) return true;
  return false;
}

// The host's side for one viewer: the real link to the test website, the
// session starter, the scripted screen and the software encoder's library.
class ChromiumViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (std::string(QM_TEST_OPENH264_DLL).empty()) GTEST_SKIP() << "the software encoder's test library is not built";
    if (!can_run(why)) GTEST_SKIP() << why;
    rt = std::move(*qm::Runtime::create(4));
    public_mode::Neighbours n = public_mode::host_neighbours();
    n.lines = std::make_shared<Recorded>(err);
    n.sessions = std::make_shared<test_support::TestNetworkSessions>();
    nb = std::make_shared<const public_mode::Neighbours>(std::move(n));
    peer::session_env().err_line = [this](std::string_view l) { err.add(l); };
    peer::session_env().out_line = [this](std::string_view l) { err.add(l); };
    dir = std::filesystem::temp_directory_path() / ("quillmere-session-browser-" + std::to_string(getpid()));
    library.emplace(dir, QM_TEST_OPENH264_DLL);
    screen.emplace();
    site.emplace();
    agents.emplace(*site);
    qm_test::TestSite::Options plain;
    plain.tls = false;
    pages.emplace(plain);
    ASSERT_TRUE(public_mode::test_add_trust_anchor(site->ca_pem()));
    settings = test_support::linked_settings();
    public_mode::STARTED_MS = qm::real_clock().wall_ms() - 3'600'000;
  }

  // Links to the website, which gives `relays` as its relay servers (none:
  // relay is off on this computer), and engages viewer "v1".
  void engage(const json& relays = nullptr) {
    settings.relay = !relays.is_null();
    app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
    auto link = test_support::start_link(*rt, *site, *agents, app, settings, nb);
    ASSERT_TRUE(link) << link.error().text;
    done = std::move(link->done);
    web = link->web;
    if (!relays.is_null()) {
      web->send_json({{"type", "ready"}, {"iceServers", relays}});
      ASSERT_TRUE(wait_until([&] { return err.count("relay address(es).") >= 1; }, 5s));
    }
    engage_viewer("v1");
  }

  void engage_viewer(const std::string& viewer) {
    web->send_json({{"type", "engage"}, {"viewer", viewer}});
    ASSERT_EQ(web->next_of_type("armed").value("viewer", ""), viewer);
  }

  void TearDown() override {
    qm::set_line_sink(nullptr);
    if (web) web->drop();
    if (done.valid()) done.wait_for(5s);
    if (rt) rt->shutdown();
    public_mode::test_clear_trust_anchors();
    peer::session_env() = peer::SessionEnv();
    pages.reset();
    agents.reset();
    site.reset();
    screen.reset();
    library.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  std::string host_lines() const {
    std::string lines;
    for (auto& l : err.all()) lines += "  " + l + "\n";
    return lines;
  }

  std::unique_ptr<qm::Runtime> rt;
  Lines err;
  std::shared_ptr<const public_mode::Neighbours> nb;
  std::filesystem::path dir;
  std::optional<test_support::EncoderLibrary> library;
  std::optional<ScriptedScreen> screen;
  std::optional<qm_test::TestSite> site;
  std::optional<qm_test::AgentSite> agents;
  std::optional<qm_test::TestSite> pages;
  public_mode::Saved settings;
  std::shared_ptr<public_mode::AppState> app;
  std::future<qm::Result<void>> done;
  std::shared_ptr<qm_test::AgentConn> web;
};

TEST_F(ChromiumViewer, EngagesThroughTheWebsiteAndShowsTheCapturedScreen) {
  engage();
  if (HasFatalFailure()) return;
  qm_test::Chromium browser;
  {
    qm_test::ViewerSite viewer(*pages, web, "v1");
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
    EXPECT_EQ(last["transport"].value("dtlsState", ""), "connected");

    // The screen's known colours where they are drawn.
    json shown;
    bool coloured = wait_until(
        [&] {
          auto r = browser.evaluate(PIXELS, 5s);
          if (!r || !r->is_object()) return false;
          shown = *r;
          return near(shown["left"], 255, 0, 0) && near(shown["right"], 0, 0, 255);
        },
        20s);
    EXPECT_TRUE(coloured) << shown.dump();
    // The capture loop may lower the picture's level as the estimates come
    // in; the screen's shape stays.
    const int w = shown.value("w", 0), h = shown.value("h", 0);
    EXPECT_TRUE(w > 0 && w <= SCREEN_W && std::abs(w * SCREEN_H - h * SCREEN_W) <= 16 * SCREEN_W) << w << "x" << h;

    // The status texts on the viewer's channel: "caps" once, the screen.
    json texts;
    bool told = wait_until(
        [&] {
          auto r = browser.evaluate("window.hostTexts", 5s);
          if (!r || !r->is_array()) return false;
          texts = *r;
          bool caps = false, screens = false;
          for (auto& t : texts) {
            caps = caps || t == peer::CAPS_TEXT;
            screens = screens || t.get<std::string>().starts_with(R"({"t":"screens","index":0,"count":1,"label":)");
          }
          return caps && screens;
        },
        10s);
    EXPECT_TRUE(told) << texts.dump();
    std::size_t caps = 0;
    for (auto& t : texts) caps += t == peer::CAPS_TEXT;
    EXPECT_EQ(caps, 1u);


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

    // The viewer's bandwidth estimates reach the capture loop. The answer
    // offers transport-wide feedback beside REMB, but the host never stamps
    // the transport-wide sequence on its packets, so the browser keeps its
    // own estimate and reports it as REMB.
    EXPECT_EQ(err.count("Quillmere: goog-remb is in the offer and the answer"), 1u);
    {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(sdp, m, std::regex("a=rtpmap:([0-9]+) H264/90000"))) << sdp;
      const std::string pt = m[1].str();
      EXPECT_NE(sdp.find("a=rtcp-fb:" + pt + " goog-remb\r\n"), std::string::npos) << sdp;
      EXPECT_NE(sdp.find("a=rtcp-fb:" + pt + " transport-cc\r\n"), std::string::npos) << sdp;
    }
    std::string feedback;
    for (auto& l : err.all())
      if (l.find("goog-remb") != std::string::npos) feedback += l + "\n";
    for (std::size_t at = 0; (at = sdp.find("a=", at)) != std::string::npos; ++at) {
      auto line = sdp.substr(at, sdp.find('\r', at) - at);
      if (line.starts_with("a=extmap") || line.starts_with("a=rtcp-fb") || line.starts_with("a=mid")) feedback += line + "\n";
    }
    EXPECT_TRUE(wait_until([] { return lowest_estimate().has_value(); }, 15s)) << "no REMB filed; " << feedback;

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
    std::printf("host candidates sent: %zu; frames encoded %llu; lowest estimate %u bit/s; picture losses %zu; "
                "session code %s\n",
                candidates, static_cast<unsigned long long>(capture::ENCODE_STATS.encoded.load()),
                lowest_estimate().value_or(0), err.count("Quillmere picture loss on the main picture"), code.c_str());

    // Sound: none until the viewer switches it on; then the stand-in's tone
    // arrives with real energy; switched off, the packets stop and the level
    // falls to silence.
    EXPECT_EQ(newest(viewer, "audio").value("packetsReceived", 0), 0) << newest(viewer, "audio").dump();
    const double energy_before = newest(viewer, "audio").value("totalAudioEnergy", 0.0);
    ASSERT_TRUE(viewer_sends(browser, R"({"t":"aud","on":true})"));
    json heard;
    EXPECT_TRUE(wait_until(
        [&] {
          heard = newest(viewer, "audio");
          return heard.value("totalAudioEnergy", 0.0) - energy_before > 0.05 && heard.value("audioLevel", 0.0) > 0.05;
        },
        15s))
        << heard.dump();
    ASSERT_TRUE(viewer_sends(browser, R"({"t":"aud","on":false})"));
    json quiet;
    bool silent = wait_until(
        [&] {
          auto a = newest(viewer, "audio");
          std::this_thread::sleep_for(1500ms);
          quiet = newest(viewer, "audio");
          return a.value("packetsReceived", -1) == quiet.value("packetsReceived", -2) &&
                 quiet.value("totalAudioEnergy", 0.0) - a.value("totalAudioEnergy", 0.0) < 0.002 &&
                 quiet.value("audioLevel", 1.0) < 0.01;
        },
        10s);
    EXPECT_TRUE(silent) << quiet.dump();
    std::printf("sound: on %s; off %s\n", heard.dump().c_str(), quiet.dump().c_str());

    // "q": level 0 at 15 frames a second for the shared picture: the "pic"
    // push says so, the picture shrinks to the level's 360 lines (368 in
    // whole macroblocks) and comes at no more than 15 frames a second.
    ASSERT_TRUE(viewer_sends(browser, R"({"t":"q","n":0,"fps":15})"));
    EXPECT_TRUE(wait_until([&] { return has_text(browser, R"({"t":"pic","n":0,"fps":15,)"); }, 10s));
    json small;
    EXPECT_TRUE(wait_until(
        [&] {
          small = newest(viewer, "video");
          int h = small.value("frameHeight", 0);
          return h > 0 && h <= 368;
        },
        15s))
        << small.dump();
    std::this_thread::sleep_for(4s);
    const double rate = decode_rate(viewer, 3000);
    EXPECT_LE(rate, 17.0);
    std::printf("after \"q\": %s, %.1f frames/s decoded\n", small.dump().c_str(), rate);

    // "kf": once no key frame came for 4 s (the gate grants at once; level 0
    // is the cap now, so the level no longer moves), a key frame follows the
    // viewer's request.
    auto key_frames = [&] { return newest(viewer, "video").value("keyFramesDecoded", 0); };
    int keys = key_frames();
    auto keys_since = std::chrono::steady_clock::now();
    bool settled = wait_until(
        [&] {
          if (int k = key_frames(); k != keys) keys = k, keys_since = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - keys_since >= 4s;
        },
        40s);
    ASSERT_TRUE(settled) << "key frames keep coming: " << keys;
    ASSERT_TRUE(viewer_sends(browser, R"({"t":"kf"})"));
    EXPECT_TRUE(wait_until([&] { return key_frames() > keys; }, 5s)) << "no key frame after \"kf\"; " << keys;

    // The website lets the viewer go: the session ends, the viewer leaves
    // the banner, the capture thread stops and the estimate goes.
    web->send_json({{"type", "release"}, {"viewer", "v1"}});
    EXPECT_TRUE(wait_until([&] { return err.count("Quillmere process after a viewer session") == 1; }, 10s)) << lines;
    EXPECT_TRUE(wait_until([] { return peer::banner_viewers().empty(); }));
    EXPECT_TRUE(wait_until([] { return !peer::shared_stream_view().thread; }));
    EXPECT_TRUE(wait_until([] { return !lowest_estimate().has_value(); }));
    browser.stop();
  }
}

// A still screen of one colour with a white square at `spot` (none: -1).
constexpr int SQUARE = 96;
pc::Pixels still_screen(std::uint8_t r, std::uint8_t g, std::uint8_t b, int spot) {
  pc::Pixels p;
  p.width = SCREEN_W;
  p.height = SCREEN_H;
  p.bgra.resize(std::size_t{SCREEN_W} * SCREEN_H * 4);
  for (int y = 0; y < SCREEN_H; ++y)
    for (int x = 0; x < SCREEN_W; ++x) {
      auto* q = &p.bgra[(std::size_t(y) * SCREEN_W + x) * 4];
      const bool white = spot >= 0 && x >= 64 + spot * 128 && x < 64 + spot * 128 + SQUARE && y >= 192 && y < 192 + SQUARE;
      q[0] = white ? 255 : b, q[1] = white ? 255 : g, q[2] = white ? 255 : r, q[3] = 255;
    }
  return p;
}
// The centre of the square at `spot`, as fractions of the screen.
std::pair<double, double> spot_centre(int spot) {
  return {(64 + spot * 128 + SQUARE / 2) / double(SCREEN_W), (192 + SQUARE / 2) / double(SCREEN_H)};
}

// The page watches what its video shows every 10 ms: `qm_mean(fx, fy)` is the
// mean colour of a 16x16 patch; `qm_expect(fx, fy, rgb, tol)` notes the wall
// time (ms) at which that point first shows the colour, in `qm_expect.seen`.
const char* WATCHER = R"JS((() => {
  if (window.qm_mean) return true;
  const c = document.createElement('canvas');
  const g = c.getContext('2d', {willReadFrequently: true});
  const patch = (fx, fy) => {
    const v = document.querySelector('video');
    if (!v || !v.videoWidth) return null;
    if (c.width !== v.videoWidth || c.height !== v.videoHeight) { c.width = v.videoWidth; c.height = v.videoHeight; }
    g.drawImage(v, 0, 0);
    const x = Math.max(0, Math.floor(c.width * fx) - 8), y = Math.max(0, Math.floor(c.height * fy) - 8);
    const d = g.getImageData(x, y, 16, 16).data;
    const m = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { m[0] += d[i]; m[1] += d[i + 1]; m[2] += d[i + 2]; }
    return m.map((s) => s / (d.length / 4));
  };
  window.qm_mean = patch;
  window.qm_expect = {want: null, seen: null};
  const look = (meta) => {
    const w = window.qm_expect.want;
    if (!w || window.qm_expect.seen !== null) return;
    const m = patch(w.fx, w.fy);
    if (m && m.every((v, i) => Math.abs(v - w.rgb[i]) <= w.tol)) {
      window.qm_expect.seen = Date.now();
      if (meta && meta.receiveTime) window.qm_expect.received = performance.timeOrigin + meta.receiveTime;
    }
  };
  setInterval(() => look(null), 10);
  const v = document.querySelector('video');
  if (v && v.requestVideoFrameCallback) {
    const each = (now, meta) => { look(meta); v.requestVideoFrameCallback(each); };
    v.requestVideoFrameCallback(each);
  }
  return true;
})())JS";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process's own lines (the capture loop's reports among them), kept
// while a test needs them and still written to standard error.
std::mutex g_process_mu;
std::vector<std::string> g_process_lines;
void keep_process_line(std::string_view marked) {
  std::string_view l = marked;
  if (l.starts_with(qm::kOwnLineMark)) l.remove_prefix(1);
  {
    std::lock_guard lk(g_process_mu);
    g_process_lines.emplace_back(l);
  }
  std::fwrite(l.data(), 1, l.size(), stderr);
}
std::vector<std::string> process_lines() {
  std::lock_guard lk(g_process_mu);
  return g_process_lines;
}

// The host's own time for a picture in the "main picture" reports from line
// `from` on: its copy, scale and encode times a frame, from the first report
// that counted a captured picture (on a still screen the copy is then the
// changed picture's; a report printed between the change and its copy
// counted none and says copy 0). None before a report came.
std::optional<double> host_work_ms(const std::vector<std::string>& lines, std::size_t from) {
  static const std::regex times(
      R"(captured ([0-9.]+)/s.*; copy ([0-9.]+) ms, scale ([0-9.]+) ms, encode ([0-9.]+) ms a frame)");
  std::optional<double> first;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("Quillmere main picture, last") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(lines[i], m, times)) continue;
    const double work = std::stod(m[2].str()) + std::stod(m[3].str()) + std::stod(m[4].str());
    if (std::stod(m[1].str()) > 0) return work;
    if (!first) first = work;
  }
  return first;
}

// What a viewer sees on a screen that is mostly still. Solid colours come
// back as drawn (the stream says how its pictures were converted), and a
// change after 1 to 20 still seconds shows in the decoded picture as soon as
// on a busy screen, within 0.4 s: the pictures the host repeats while the
// screen is still keep the stream's clock, none is dropped on the way as
// stale, and the stream bounds the browser's playout delay (its jitter
// estimate would otherwise hold the first change after a still spell for
// half a second). The bound is judged on what the host answers for, each
// change net of the host's own work, which a loaded machine stretches on
// its own: the copy that was under way when the screen changed (the
// stand-in's screen changes only once that copy is done, and the copy could
// not have seen it), and the host's own time for the change's picture, from
// the start of its copy to its send (the first picture after an encoder
// opened, say, takes far longer than the mean the host reports). Under load
// those come to several hundred milliseconds,
// while the browser's side (receive to shown) stays within some 30 ms.
// QM_STILL_TRIALS runs the still rounds more than once.
TEST_F(ChromiumViewer, SolidColoursAndChangesAfterStillTimeShowAsDrawnAndAtOnce) {
  screen.reset();
  pc::standin::reset();
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, SCREEN_W, SCREEN_H}}}, false, {}});
  pc::standin::set_desktop(0, 0, still_screen(96, 96, 96, 0));
  engage();
  if (HasFatalFailure()) return;
  qm_test::Chromium browser;
  qm_test::ViewerSite viewer(*pages, web, "v1");
  auto started = browser.start(dir, viewer.page_url());
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(wait_until([&] { return newest(viewer, "video").value("framesDecoded", 0) >= 1; }, 60s))
      << "no picture; host lines:\n" << host_lines() << "chromium:\n" << browser.log_tail();
  auto installed = browser.evaluate(WATCHER, 5s);
  ASSERT_TRUE(installed && *installed == true) << (installed ? installed->dump() : installed.error().text);

  // Solid colours, each held until the picture settles on it.
  struct Colour {
    const char* name;
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {{"red", 255, 0, 0},      {"green", 0, 255, 0},      {"blue", 0, 0, 255},
                            {"white", 255, 255, 255}, {"black", 0, 0, 0},        {"yellow", 255, 255, 0},
                            {"orange", 255, 128, 0},  {"sky", 64, 160, 230},     {"grey", 128, 128, 128}};
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.name);
    pc::standin::set_desktop(0, 0, still_screen(c.r, c.g, c.b, -1));
    json mean;
    double worst = 999;
    bool close = wait_until(
        [&] {
          auto m = browser.evaluate("window.qm_mean(0.5, 0.3)", 5s);
          if (!m || !m->is_array() || m->size() != 3) return false;
          mean = *m;
          worst = std::max({std::abs((*m)[0].get<double>() - c.r), std::abs((*m)[1].get<double>() - c.g),
                            std::abs((*m)[2].get<double>() - c.b)});
          return worst <= 3;
        },
        8s);
    EXPECT_TRUE(close) << "drawn " << int(c.r) << "," << int(c.g) << "," << int(c.b) << ", shown " << mean.dump();
    std::printf("%s: drawn (%d,%d,%d), shown %s, off by %.1f\n", c.name, c.r, c.g, c.b, mean.dump().c_str(), worst);
  }

  // The square moves after each still spell; the page notes when its new
  // place turns white.
  int rounds = 1;
  if (const char* n = std::getenv("QM_STILL_TRIALS")) rounds = std::clamp(std::atoi(n), 1, 20);
  int spot = 0;
  qm::set_line_sink(keep_process_line);
  pc::standin::set_desktop(0, 0, still_screen(96, 96, 96, spot));
  std::this_thread::sleep_for(1s);
  const std::size_t first_line = err.all().size();
  std::vector<double> delays;
  std::vector<double> copy_waits;  // how long the change waited for a copy under way
  std::vector<std::size_t> marks;  // the host's line count at each change
  std::vector<double> change_work;  // the host's own time for the change's picture, copy to send
  for (int round = 0; round < rounds; ++round)
    for (auto still : {1s, 6s, 2s, 20s, 3s}) {
      SCOPED_TRACE(std::to_string(still.count()) + " s still, round " + std::to_string(round));
      std::this_thread::sleep_for(still);
      spot = (spot + 1) % 4;
      auto [fx, fy] = spot_centre(spot);
      json want = {{"fx", fx}, {"fy", fy}, {"rgb", {255, 255, 255}}, {"tol", 40}};
      ASSERT_TRUE(browser.evaluate("window.qm_expect = {want: " + want.dump() + ", seen: null}, true", 5s));
      marks.push_back(process_lines().size());
      // The picture is drawn first: drawing it is the test's own time.
      pc::Pixels next = still_screen(96, 96, 96, spot);
      const double changed = wall_ms();
      pc::standin::set_desktop(0, 0, std::move(next));
      copy_waits.push_back(wall_ms() - changed);
      // Every copy that begins from here on sees the change.
      capture::PROBE_PEAK_MS = 0;
      capture::PROBE_FIRST_NS = std::numeric_limits<std::int64_t>::max();
      const std::int64_t probe_from =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      capture::PROBE_FROM_NS = probe_from;
      std::optional<double> seen;
      wait_until(
          [&] {
            auto r = browser.evaluate("window.qm_expect.seen", 5s);
            if (r && r->is_number()) seen = r->get<double>();
            return seen.has_value();
          },
          10s, 20ms);
      ASSERT_TRUE(seen) << "the change never showed; host lines:\n" << host_lines();
      delays.push_back(*seen - changed);
      change_work.push_back(static_cast<double>(capture::PROBE_PEAK_MS.load()));
      capture::PROBE_FROM_NS = std::numeric_limits<std::int64_t>::max();
      const std::int64_t first_copy = capture::PROBE_FIRST_NS.load();
      const double copy_after = first_copy == std::numeric_limits<std::int64_t>::max() ? -1 : (first_copy - probe_from) / 1e6;
      std::optional<double> received;
      if (auto rec = browser.evaluate("window.qm_expect.received || null", 5s); rec && rec->is_number())
        received = rec->get<double>() - changed;
      std::printf("change shown after %.0f ms, received after %.0f ms, %.0f ms of it a copy under way; its copy began "
                  "%.0f ms after that copy, its picture was sent %.0f ms after it began\n",
                  *seen - changed, received.value_or(-1), copy_waits.back(), copy_after, change_work.back());
    }
  // The report after the last change comes within its 5 s period.
  wait_until([&] { return host_work_ms(process_lines(), marks.back()).has_value(); }, 7s);
  qm::set_line_sink(nullptr);
  const auto reports = process_lines();
  auto all = err.all();
  std::string shown;
  std::vector<double> nets;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    auto work = host_work_ms(reports, marks[i]);
    EXPECT_TRUE(work) << "no main picture report after change " << i;
    // The report's means stand in only where the change's own picture went
    // unmeasured; one slow picture among quick ones is lost in them.
    if (change_work[i] > 0) work = change_work[i];
    const double net = delays[i] - copy_waits[i] - work.value_or(0);
    nets.push_back(net);
    shown += " " + std::to_string(static_cast<int>(delays[i])) + " (copy under way " +
             std::to_string(static_cast<int>(copy_waits[i])) + ", host " +
             std::to_string(static_cast<int>(work.value_or(-1))) + ", net " + std::to_string(static_cast<int>(net)) + ")";
    EXPECT_LE(net, 400.0) << "change " << i << " took " << delays[i] << " ms: " << copy_waits[i]
                          << " ms waiting for a copy under way, " << work.value_or(-1)
                          << " ms the host's copy, scale and encode; host lines:\n" << host_lines();
  }
  std::sort(nets.begin(), nets.end());
  std::printf("changes after still time shown in (ms):%s; middle net %.0f\n", shown.c_str(), nets[nets.size() / 2]);
  for (std::size_t i = first_line; i < all.size(); ++i) {
    EXPECT_EQ(all[i].find("stale dropped") != std::string::npos && all[i].find("stale dropped 0") == std::string::npos,
              false)
        << all[i];
  }
  // The session ends before the runtime it runs on: the shared stream's
  // encode thread would otherwise wake the session's waiter after it.
  web->send_json({{"type", "release"}, {"viewer", "v1"}});
  EXPECT_TRUE(wait_until([&] { return err.count("Quillmere process after a viewer session") == 1; }, 10s));
  EXPECT_TRUE(wait_until([] { return !peer::shared_stream_view().thread; }, 10s));
  browser.stop();
}

// A viewer that sends REMB only, on a busy screen; the test network's
// loopback (where the two test addresses meet) is then shaped to 1 Mbit/s
// with a queue (tc tbf) for 20 s, so the viewer's estimate falls. The host
// holds the picture under it, and after the link is wide again its hold
// probes upward until the estimate lets it go: the picture is back at its
// rate within 15 s. Takes about a minute and a half, so it runs when
// QM_THROTTLE_CHECK=1.
TEST_F(ChromiumViewer, PictureRecoversAfterTheLinkIsThrottledAndReleased) {
  if (!std::getenv("QM_THROTTLE_CHECK")) GTEST_SKIP() << "set QM_THROTTLE_CHECK=1 to run the throttle check";
  if (std::system("command -v tc >/dev/null") != 0) GTEST_SKIP() << "no tc";
  engage();
  if (HasFatalFailure()) return;
  qm_test::Chromium browser;
  qm_test::ViewerSite viewer(*pages, web, "v1");
  auto started = browser.start(dir, viewer.page_url("?twcc=0"));
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(wait_until([&] { return newest(viewer, "video").value("framesDecoded", 0) >= 30; }, 60s))
      << host_lines() << browser.log_tail();
  std::this_thread::sleep_for(15s);
  const double before = decode_rate(viewer, 3000);
  const auto estimate_before = lowest_estimate().value_or(0);
  ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 1mbit burst 16kb latency 300ms"), 0);
  std::this_thread::sleep_for(20s);
  const double throttled = decode_rate(viewer, 3000);
  const auto estimate_throttled = lowest_estimate().value_or(0);
  ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
  const auto released = std::chrono::steady_clock::now();
  std::optional<double> back_after;
  wait_until(
      [&] {
        std::this_thread::sleep_for(500ms);
        double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        if (since >= 2 && decode_rate(viewer, 2000) >= 0.8 * before) back_after = since;
        return back_after.has_value() || since > 40;
      },
      45s);
  std::this_thread::sleep_for(15s);
  std::printf("decoded %.1f/s before (estimate %u bit/s), %.1f/s throttled (estimate %u bit/s), back after %.1f s; "
              "%.1f/s and %u bit/s 15 s later (the host's link lines are on standard error)\n",
              before, estimate_before, throttled, estimate_throttled, back_after.value_or(-1),
              decode_rate(viewer, 3000), lowest_estimate().value_or(0));
  EXPECT_LT(estimate_throttled, estimate_before / 2);  // the throttle was felt
  ASSERT_TRUE(back_after);
  EXPECT_LE(*back_after, 15.0);
  browser.stop();
}

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// Every direct path between the two test addresses is dropped; the website
// gives the host the relay, and the viewer knows it too. The session holds
// its relay candidates (and the viewer's) back until it releases them once,
// then the picture and the data channel pass over the relay. Two ways to the
// release: the viewer shows a relay address and no public one, or the
// direct path is not up 3 s after the answer (the viewer's own relay
// candidates come late).
TEST_F(ChromiumViewer, ComesThroughTheRelayWhenNoDirectPathPasses) {
  if (auto why = qm_test::relay_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::block_direct_paths(dir); !why.empty()) GTEST_SKIP() << why;
  qm_test::Coturn coturn;
  if (auto why = coturn.start(dir); !why.empty()) FAIL() << why;
  const std::string turn = std::string("turn:") + qm_test::kRelay + ":3478?transport=udp";
  const json relays = json::array(
      {{{"urls", json::array({turn})}, {"username", qm_test::kRelayUser}, {"credential", qm_test::kRelayPassword}}});
  engage(relays);
  if (HasFatalFailure()) return;

  struct Case {
    const char* viewer;
    const char* query;
    const char* release;
  };
  const Case cases[] = {
      {"v1", "", "Quillmere: the viewer has no direct (UDP) path: it sent a relay address and no public one."},
      {"v2", "&relaydelay=5000", "Quillmere direct connection is not up. Sending the relay addresses now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.viewer);
    if (std::string(c.viewer) != "v1") engage_viewer(c.viewer);
    if (HasFatalFailure()) return;
    const std::size_t first_line = err.all().size();
    auto since = [&] {
      auto all = err.all();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first_line), all.end());
    };
    qm_test::Chromium browser;
    qm_test::ViewerSite viewer(*pages, web, c.viewer);
    auto started = browser.start(dir / c.viewer, viewer.page_url("?ice=" + percent_encoded(relays.dump()) + c.query));
    ASSERT_TRUE(started) << started.error().text;

    json last;
    bool decoded = wait_until(
        [&] {
          for (auto& j : viewer.reports())
            if (j.contains("video") && j["video"].value("framesDecoded", 0) >= 10 && j.contains("pair")) {
              last = j;
              return true;
            }
          return false;
        },
        60s);
    ASSERT_TRUE(decoded) << "no picture; host lines:\n" << host_lines() << "relay log:\n" << coturn.log_tail()
                         << "chromium:\n" << browser.log_tail();

    // Released once, and no relay candidate went out before it.
    auto lines = since();
    std::size_t released_at = lines.size(), first_relay_sent = lines.size(), releases = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bool release = lines[i].find("Sending the relay addresses now") != std::string::npos ||
                     lines[i].find("relay address and no public one") != std::string::npos;
      if (release && releases++ == 0) released_at = i;
      if (lines[i] == "Quillmere: sent a relay candidate" && first_relay_sent == lines.size()) first_relay_sent = i;
    }
    std::string shown;
    for (auto& l : lines) shown += "  " + l + "\n";
    EXPECT_EQ(releases, 1u) << shown;
    ASSERT_LT(released_at, lines.size()) << shown;
    EXPECT_TRUE(lines[released_at].starts_with(c.release)) << shown;
    EXPECT_LT(released_at, first_relay_sent) << shown;
    EXPECT_LT(first_relay_sent, lines.size()) << shown;

    // The answer carries no relay line; the relay candidates came as
    // candidate texts.
    std::optional<std::string> answer;
    std::size_t relay_texts = 0;
    for (auto& t : viewer.host_texts()) {
      if (t.find(R"("type":"webrtc_answer")") != std::string::npos) answer = t;
      if (t.find("webrtc_ice_candidate") != std::string::npos && t.find(" typ relay") != std::string::npos) ++relay_texts;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("typ relay"), std::string::npos);
    EXPECT_GE(relay_texts, 1u);

    // Both ends on a relay pair: the viewer through its own allocation, the
    // host's entry says "through the relay".
    EXPECT_EQ(last["pair"].value("local", ""), "relay") << last.dump();
    EXPECT_TRUE(last["pair"].value("remote", "") == "relay" || last["pair"].value("remote", "") == "prflx")
        << last.dump();
    EXPECT_TRUE(wait_until([&] {
      auto b = peer::banner_viewers();
      return b.size() == 1 && b[0].kind == 2;
    }));
    EXPECT_EQ(peer::link_kind().load(), 2);
    bool connected_line = false;
    for (auto& l : since()) connected_line |= l.starts_with("Quillmere session: connected;") && l.ends_with("relay sent.");
    EXPECT_TRUE(connected_line) << shown;

    // The data channel both ways.
    ASSERT_TRUE(viewer_sends(browser, R"({"t":"ping","n":7})"));
    EXPECT_TRUE(wait_until([&] { return has_text(browser, R"({"t":"pong","n":7})"); }, 10s));
    EXPECT_TRUE(has_text(browser, peer::CAPS_TEXT));
    std::printf("%s: viewer pair %s, %zu relay candidate text(s)\n", c.viewer, last["pair"].dump().c_str(), relay_texts);

    web->send_json({{"type", "release"}, {"viewer", c.viewer}});
    EXPECT_TRUE(wait_until([&] {
      for (auto& l : since())
        if (l.find("Quillmere process after a viewer session") != std::string::npos) return true;
      return false;
    }, 10s));
    EXPECT_TRUE(wait_until([] { return peer::banner_viewers().empty(); }));
    browser.stop();
  }
}

}  // namespace
