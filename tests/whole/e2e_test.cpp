// The whole host from outside: the built program signs in to the test
// website through its own page, headless Chromium engages as a viewer, sees
// the screen, moves the pointer, clicks and types into a window, reads the
// clipboard, and ends. The Windows build runs under wine with an X display
// of the test's own; the Linux build runs with its stand-ins (picture only).
// Everything runs in a network namespace the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/whole/host_run.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm_e2e::read_file;
using qm_e2e::run;
using qm_e2e::wait_until;

const std::string kSource = QM_SOURCE_DIR;
const std::string kNativeBuild = QM_BINARY_DIR;
// The test build takes this OpenH264 library (cross-built from Debian's
// source) for Cisco's; with it in place nothing is downloaded.
const std::string kOpenH264 = QM_TEST_OPENH264_DLL;

struct Target {
  bool windows = false;
  std::string host;    // the program
  std::string window;  // the test window (Windows build only)
};

std::string skip_reason(const Target& t) {
  if (auto why = qm_test::chromium_missing(); !why.empty()) return why;
  if (access(t.host.c_str(), X_OK) != 0 && access(t.host.c_str(), R_OK) != 0) return t.host + " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) return "no test OpenH264 library (scripts/cross-deps.sh)";
  if (t.windows) {
    if (access(t.window.c_str(), R_OK) != 0) return t.window + " is not built";
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) return "no Xvfb or xdotool";
    if (access("/usr/lib/wine/wine64", X_OK) != 0) return "no wine64";
  }
  return {};
}

// The colours of the viewer's current picture at the given fractions of its
// width and height, as [[r, g, b], ...]; null before the first picture.
std::string colours_at(const std::vector<std::pair<double, double>>& points) {
  json at = json::array();
  for (auto& [x, y] : points) at.push_back({x, y});
  return R"JS(((at) => {
  const v = document.querySelector('video');
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  return at.map(([fx, fy]) => Array.from(g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data.slice(0, 3)));
})()JS" + at.dump() + ")";
}

// H.264 moves colours a little.
bool near(const json& rgb, int r, int g, int b) {
  return rgb.is_array() && rgb.size() == 3 && std::abs(rgb[0].get<int>() - r) < 28 &&
         std::abs(rgb[1].get<int>() - g) < 28 && std::abs(rgb[2].get<int>() - b) < 28;
}

// Waits until every point shows its colour; the last colours seen go to `seen`.
bool wait_for_colours(qm_test::Chromium& browser, const std::vector<std::pair<double, double>>& points,
                      const std::vector<std::array<int, 3>>& want, json& seen, std::chrono::milliseconds limit) {
  const std::string expr = colours_at(points);
  return wait_until(
      [&] {
        auto c = browser.evaluate(expr);
        if (!c || !c->is_array() || c->size() != want.size()) return false;
        seen = *c;
        for (std::size_t i = 0; i < want.size(); ++i)
          if (!near(seen[i], want[i][0], want[i][1], want[i][2])) return false;
        return true;
      },
      limit, 200ms);
}

constexpr std::array<int, 3> kField{200, 30, 160};  // the test window's and the scripted screen's colour
constexpr std::array<int, 3> kWhite{255, 255, 255};

// Where the Linux build's scripted screen (1280x720) shows what it received:
// cell i of the click row or the text row, as fractions of the picture.
std::pair<double, double> cell(int row_top, int i) { return {(32 + i * 48 + 16) / 1280.0, (row_top + 16) / 720.0}; }
constexpr int kClickRow = 32, kTextRow = 96;

// The file viewers download from Documents: the text the Linux build's
// stand-in folder holds, and the test's file under wine. It takes several
// of the host's pieces.
const std::string kDocument = [] {
  std::string d;
  for (int i = 0; i < 2000; ++i) d += "Quillmere sends this file to viewers in pieces.\n";
  return d;
}();

std::string field(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

std::int64_t number(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return -1;
  return j[key].get<std::int64_t>();
}

// What the host sent on the data channel, parsed, in order.
std::vector<json> channel_texts(qm_test::Chromium& browser) {
  std::vector<json> out;
  auto r = browser.evaluate("window.hostTexts");
  if (!r || !r->is_array()) return out;
  for (auto& t : *r)
    if (t.is_string()) out.push_back(json::parse(t.get<std::string>(), nullptr, false));
  return out;
}

// The first text from the host that `match` takes, waited for.
json wait_for_text(qm_test::Chromium& browser, const std::function<bool(const json&)>& match,
                   std::chrono::milliseconds limit) {
  json found;
  wait_until(
      [&] {
        for (auto& j : channel_texts(browser))
          if (j.is_object() && match(j)) {
            found = j;
            return true;
          }
        return false;
      },
      limit, 200ms);
  return found;
}

// A download's pieces joined, once its last piece came.
const char* kDownloaded = R"JS(((id) => {
  const parts = window.hostTexts.map((t) => JSON.parse(t)).filter((m) => m.t === 'file' && m.id === id);
  if (!parts.length || !parts.some((m) => m.last || m.error)) return null;
  if (parts.some((m) => m.error)) return {error: parts.find((m) => m.error).error};
  parts.sort((a, b) => a.seq - b.seq);
  return {pieces: parts.length, seqs: parts.map((m) => m.seq), text: parts.map((m) => atob(m.b64)).join('')};
}))JS";

void run_end_to_end(const Target& t) {
  if (auto why = skip_reason(t); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = fs::temp_directory_path() / ("quillmere-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");

  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(t.host, dir);
  auto host_log = [&] { return qm_e2e::host_log(dir); };
  std::vector<std::string> env = web.host_env();
  qm_e2e::Screen screen;
  qm_e2e::Child window, host;
  std::string prefix;
  if (t.windows) {
    // A screen and a wine server of this test's own (the server must live in
    // this network namespace).
    ASSERT_TRUE(screen.start(dir, 1280, 800));
    prefix = qm_e2e::wine_prefix("-e2e");
    setenv("QM_WINEPREFIX", prefix.c_str(), 1);
    qm_e2e::end_wine_server(prefix);
    ASSERT_TRUE(window.start({kSource + "/scripts/wine-run", t.window, (dir / "window.txt").string()}, dir / "window.log"));
    ASSERT_TRUE(wait_until([&] { return !read_file(dir / "window.txt").empty(); }, 90s)) << read_file(dir / "window.log");
    // wine gives the program the prefix's own Local AppData, whatever the
    // environment says; the prefix exists once the window runs.
    const fs::path profile = qm_e2e::wine_profile(prefix);
    ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, profile / "AppData" / "Local"));
    // The prefix links Documents to the home folder; this prefix is the
    // test's own, so its Documents becomes a folder of its own.
    std::error_code ec;
    if (fs::is_symlink(profile / "Documents", ec)) fs::remove(profile / "Documents", ec);
    fs::create_directories(profile / "Documents", ec);
    std::ofstream(profile / "Documents" / "e2e-download.txt", std::ios::binary) << kDocument;
    ASSERT_TRUE(host.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env));
  } else {
    ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));
    env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
    ASSERT_TRUE(host.start({program.string()}, dir / "host.log", env));
  }

  const std::string why = qm_e2e::sign_in();
  ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << host_log();
  auto link = web.agents.next_conn(60s);
  ASSERT_TRUE(link) << "the host did not connect to the website\n" << host_log();
  auto texts = [&] {
    std::string all;
    for (auto& x : link->all_texts()) all += "  " + x.substr(0, 300) + "\n";
    return all;
  };
  auto hello = link->next_of_type("hello", 30s);
  ASSERT_TRUE(hello.is_object()) << "no hello; the host sent:\n" << texts() << host_log();
  link->send_json({{"type", "engage"}, {"viewer", "v1"}});
  auto armed = link->next_of_type("armed", 20s);
  ASSERT_TRUE(armed.is_object() && armed.value("viewer", "") == "v1") << texts() << host_log();

  qm_test::Chromium browser;
  {
    qm_test::ViewerSite viewer(*web.pages, link, "v1");
    auto started = browser.start(dir / "chromium", viewer.page_url());
    ASSERT_TRUE(started) << started.error().text;
    // A still screen gives few pictures: the first one decoded is enough.
    json last_stats;
    bool decoded = wait_until(
        [&] {
          for (auto& j : viewer.reports())
            if (j.contains("video")) {
              last_stats = j;
              if (j["video"].value("framesDecoded", 0) >= 1) return true;
            }
          return false;
        },
        60s, 250ms);
    ASSERT_TRUE(decoded) << "no picture; the page's last statistics: " << last_stats.dump() << "\nthe page's reports: "
                         << [&] {
                              std::string r;
                              for (auto& j : viewer.reports()) r += j.dump().substr(0, 200) + "\n";
                              return r;
                            }()
                         << "\nhost:\n" << host_log() << "\nthe host sent:\n" << texts() << "\nchromium:\n" << browser.log_tail();

    // The screen is the test window's colour, or the scripted screen's.
    json seen;
    ASSERT_TRUE(wait_for_colours(browser, {{0.5, 0.5}, {0.3, 0.4}}, {kField, kField}, seen, 20s))
        << "the picture shows " << seen.dump();

    // Viewer texts on the data channel, written as a viewer writes them: the
    // kind first.
    auto send = [&](const std::string& text) {
      auto r = browser.evaluate("window.qm_dc && window.qm_dc.readyState === 'open' ? (window.qm_dc.send(" +
                                json(text).dump() + "), true) : false");
      return r && *r == true;
    };
    ASSERT_TRUE(wait_until([&] { return send(R"({"t":"move","x":0.5,"y":0.5})"); }, 20s));
    // The click as a person makes it: pointer events on the picture, which
    // the page turns into the viewer's texts.
    auto clicked = browser.evaluate(R"JS((() => {
      const v = document.querySelector('video');
      if (!v) return false;
      const r = v.getBoundingClientRect();
      const o = {clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0, bubbles: true, pointerId: 1};
      for (const kind of ['pointermove', 'pointerdown', 'pointerup']) v.dispatchEvent(new PointerEvent(kind, o));
      return true;
    })())JS");
    ASSERT_TRUE(clicked && *clicked == true) << "the page shows no picture to click";
    if (t.windows) {
      // The pointer, the click and the typing reach the window through SendInput.
      EXPECT_TRUE(wait_until([&] { return read_file(dir / "window.txt").find("clicks=1 ") != std::string::npos; }, 10s))
          << read_file(dir / "window.txt") << "\nhost:\n" << host_log();
      // Wine resets the keys of a window that is still taking the focus the
      // click gave it, so the typing comes once the click has landed.
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(send(R"({"t":"text","s":"quill"})"));
      std::string at = run("DISPLAY=" + std::string(std::getenv("DISPLAY")) + " xdotool getmouselocation");
      std::smatch m;
      static const std::regex loc(R"(x:(\d+) y:(\d+))");
      ASSERT_TRUE(std::regex_search(at, m, loc)) << at;
      EXPECT_LE(std::abs(std::stoi(m[1].str()) - 640), 2) << "the X pointer is at " << at;
      EXPECT_LE(std::abs(std::stoi(m[2].str()) - 400), 2) << "the X pointer is at " << at;
      EXPECT_TRUE(wait_until([&] { return read_file(dir / "window.txt").find("text=quill") != std::string::npos; }, 10s))
          << read_file(dir / "window.txt");
    } else {
      ASSERT_TRUE(send(R"({"t":"text","s":"quill"})"));
      // The stand-in's screen shows the pointer, one click and five characters.
      EXPECT_TRUE(wait_for_colours(browser, {{0.5, 0.5}, cell(kClickRow, 0), cell(kClickRow, 1), cell(kTextRow, 4), cell(kTextRow, 5)},
                                   {kWhite, kWhite, kField, kWhite, kField}, seen, 10s))
          << "the picture shows " << seen.dump() << "\nhost:\n" << host_log();
    }

    // The clipboard: the window's text under wine, then one the viewer puts.
    if (t.windows) {
      ASSERT_TRUE(send(R"({"t":"clip","dir":"get"})"));
      json clip = wait_for_text(browser, [](const json& j) { return field(j, "t") == "clip"; }, 10s);
      EXPECT_EQ(field(clip, "s"), "clipboard from the end-to-end window") << clip.dump() << "\nhost:\n" << host_log();
      ASSERT_TRUE(browser.evaluate("window.hostTexts.length = 0, true"));
    }
    ASSERT_TRUE(send(R"({"t":"clip","dir":"put","s":"quill from the viewer"})"));
    ASSERT_TRUE(send(R"({"t":"clip","dir":"get"})"));
    json clip = wait_for_text(browser, [](const json& j) { return field(j, "t") == "clip"; }, 10s);
    EXPECT_EQ(field(clip, "s"), "quill from the viewer") << clip.dump();

    // A download from Documents, found the way a viewer browses to it.
    ASSERT_TRUE(send(R"({"t":"dir","id":1,"path":""})"));
    json roots = wait_for_text(browser, [](const json& j) { return field(j, "t") == "dir" && number(j, "id") == 1; }, 10s);
    std::string documents;
    if (roots.contains("entries"))
      for (auto& e : roots["entries"])
        if (field(e, "n") == "Documents") documents = field(e, "path");
    ASSERT_FALSE(documents.empty()) << roots.dump();
    ASSERT_TRUE(send(json{{"t", "dir"}, {"id", 2}, {"path", documents}}.dump()));
    json listing = wait_for_text(browser, [](const json& j) { return field(j, "t") == "dir" && number(j, "id") == 2; }, 10s);
    std::string file;
    if (listing.contains("entries"))
      for (auto& e : listing["entries"])
        if (field(e, "n") == "e2e-download.txt" && number(e, "size") == std::int64_t(kDocument.size())) file = field(e, "path");
    ASSERT_FALSE(file.empty()) << listing.dump();
    ASSERT_TRUE(send(json{{"t", "get"}, {"id", 3}, {"path", file}}.dump()));
    json got;
    ASSERT_TRUE(wait_until(
        [&] {
          auto r = browser.evaluate(std::string(kDownloaded) + "(3)");
          if (!r || r->is_null()) return false;
          got = *r;
          return true;
        },
        20s, 200ms));
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["seqs"], json::array({0, 1, 2, 3})) << got["seqs"].dump();
    EXPECT_TRUE(field(got, "text") == kDocument) << "the download holds " << field(got, "text").size() << " bytes";

    // The website lets the viewer go; the session ends in the host's log.
    const std::string released_at = qm_e2e::wall_clock();
    link->send_json({{"type", "release"}, {"viewer", "v1"}});
    EXPECT_TRUE(wait_until([&] { return host_log().find("Quillmere process after a viewer session") != std::string::npos; }, 30s))
        << "released at " << released_at << "\nhost:\n" << host_log() << "\nthe host sent:\n" << texts();
    browser.stop();
  }
  const bool host_ended = host.stop();
  window.stop();
  if (t.windows) qm_e2e::end_wine_server(prefix);
  // A program for Windows gets no Ctrl-C (it has no console): under wine
  // the host is ended with its wine server, and then nothing of that wine
  // server may be left.
  if (t.windows)
    EXPECT_TRUE(wait_until([&] { return qm_e2e::processes_of_prefix(prefix).empty(); }, 10s))
        << "still running: " << qm_e2e::processes_of_prefix(prefix);
  else
    EXPECT_TRUE(host_ended) << "the host was still running 5 s after Ctrl-C\n" << host_log();
  screen.xvfb.stop();
  EXPECT_NE(host_log().find("Quillmere session: connected"), std::string::npos) << host_log();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

TEST(EndToEnd, WindowsBuildUnderWine) {
  run_end_to_end({true, kSource + "/build/win64/app/quillmere.exe", kSource + "/build/win64/tests/whole/e2e_window.exe"});
}

TEST(EndToEnd, LinuxBuild) { run_end_to_end({false, kNativeBuild + "/app/quillmere", ""}); }
