// Headless Chromium as the viewer of a whole session (the link, the test
// website, the host's ICE agent and data channel): on its channel it lists
// the known folders and a folder, downloads a file of a few megabytes and
// checks its SHA-256, reads and writes the clipboard, lists the windows and
// minimises and restores one. The folders, the clipboard and the windows are
// the stand-ins'. Everything runs in a network namespace the test makes.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/user_files.hpp"
#include "platform/windows.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/site/site.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/session/env.hpp"
#include "src/session/session.hpp"
#include "tests/session/fake_peer.hpp"
#include "tests/support/browser_host.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/linked_desk.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace pc = platform::capture;
namespace pw = platform::windows;
namespace uf = platform::user_files;
using session_test::Lines;
using session_test::wait_until;

struct Recorded final : public_mode::OutputLines {
  explicit Recorded(Lines& l) : lines(l) {}
  void err(std::string_view l) override { lines.add(l); }
  void out(std::string_view l) override { lines.add(l); }
  Lines& lines;
};

constexpr int SCREEN_W = 640, SCREEN_H = 480;
constexpr std::size_t FILE_BYTES = 3 * 1024 * 1024 + 12345;  // not a whole number of chunks

qm::Bytes noise(std::size_t n) {
  qm::Bytes b(n);
  std::uint32_t s = 12345;
  for (auto& c : b) {
    s = s * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(s >> 24);
  }
  return b;
}

std::string sha256_hex(const qm::Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto c : d) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// The scripted desktop: one screen, one program window on it.
struct Desk {
  Desk() {
    pc::standin::reset();
    pw::standin::reset();
    uf::standin::reset();
    platform::clipboard::standin::reset();
    pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, SCREEN_W, SCREEN_H}}}, false, {}});
    pc::Pixels p;
    p.width = SCREEN_W;
    p.height = SCREEN_H;
    p.bgra.assign(std::size_t{SCREEN_W} * SCREEN_H * 4, 200);
    pc::standin::set_desktop(0, 0, p);
    pw::standin::set_monitors({{{0, 0, SCREEN_W, SCREEN_H}, {0, 0, SCREEN_W, SCREEN_H - 40}}});
    pc::standin::FakeWindow w;
    w.id = 0x3012;
    w.facts.visible = true;
    w.facts.rect = {40, 30, 440, 330};
    w.facts.title = u"Notes - Editor";
    w.facts.pid = 77;
    pc::standin::set_windows({w});
    pw::standin::set_process(77, {u"C:\\Program Files\\Editor\\editor.exe", 1, true});

    uf::standin::set_known(uf::Known::documents, u"C:\\Users\\me\\Documents");
    uf::standin::set_known(uf::Known::downloads, u"C:\\Users\\me\\Downloads");
    uf::standin::add_folder(u"C:\\Users\\me\\Documents\\Letters");
    uf::standin::add_file(u"C:\\Users\\me\\Documents\\notes.txt", qm::Bytes{'h', 'i'});
    uf::standin::add_file(u"C:\\Users\\me\\Documents\\big.bin", noise(FILE_BYTES));
    uf::standin::add_folder(u"C:\\Users\\me\\Downloads");
    platform::clipboard::standin::set_block(u"copied on the host \u00e9\U0001F600");
  }
  ~Desk() {
    pc::standin::reset();
    pw::standin::reset();
    uf::standin::reset();
    platform::clipboard::standin::reset();
  }
};

// Sends a text on the page's data channel.
std::string send_js(const std::string& text) { return "window.qm_dc.send(" + json(text).dump() + "), true"; }

// The host's texts from index `from` on, parsed; download chunks left out.
std::string texts_from(std::size_t from) {
  return "window.hostTexts.slice(" + std::to_string(from) +
         ").filter((s) => !s.startsWith('{\"b64\"')).map((s) => JSON.parse(s))";
}

// Joins a download's chunks in order and hashes the bytes in the page.
const char* DOWNLOAD = R"JS((async (id) => {
  const parts = window.hostTexts.filter((s) => s.startsWith('{"b64"')).map((s) => JSON.parse(s))
      .filter((j) => j.t === 'file' && j.id === id).sort((a, b) => a.seq - b.seq);
  if (!parts.length || !parts[parts.length - 1].last) return {done: false, chunks: parts.length};
  const bin = atob(parts.map((p) => p.b64).join(''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; ++i) bytes[i] = bin.charCodeAt(i);
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return {done: true, chunks: parts.length, size: bytes.length, name: parts[0].name,
          seqs: parts.every((p, i) => p.seq === i), lasts: parts.filter((p) => p.last).length,
          sha: Array.from(d).map((b) => b.toString(16).padStart(2, '0')).join('')};
})(%ID%))JS";

std::string download_js(int id) {
  std::string s = DOWNLOAD;
  s.replace(s.find("%ID%"), 4, std::to_string(id));
  return s;
}

TEST(ChromiumServices, FoldersDownloadClipboardAndWindowsOverTheDataChannel) {
  std::string why = qm_test::chromium_missing();
  if (std::string(QM_TEST_OPENH264_DLL).empty()) GTEST_SKIP() << "the software encoder's test library is not built";
  if (why.empty()) why = qm_test::enter_test_network();
  if (!why.empty()) GTEST_SKIP() << why;
  auto rt = std::move(*qm::Runtime::create(4));
  Lines err;
  public_mode::Neighbours n = public_mode::host_neighbours();
  n.lines = std::make_shared<Recorded>(err);
  n.sessions = std::make_shared<test_support::TestNetworkSessions>();
  auto nb = std::make_shared<const public_mode::Neighbours>(std::move(n));
  peer::session_env().err_line = [&](std::string_view l) { err.add(l); };
  peer::session_env().out_line = [&](std::string_view l) { err.add(l); };
  auto dir = std::filesystem::temp_directory_path() / ("quillmere-services-browser-" + std::to_string(getpid()));
  test_support::EncoderLibrary library(dir, QM_TEST_OPENH264_DLL);
  Desk desk;

  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  qm_test::TestSite::Options plain;
  plain.tls = false;
  qm_test::TestSite pages(plain);
  ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
  const public_mode::Saved settings = test_support::linked_settings();
  public_mode::STARTED_MS = qm::real_clock().wall_ms() - 3'600'000;
  auto app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);

  auto link = test_support::start_link(*rt, site, agents, app, settings, nb);
  ASSERT_TRUE(link) << link.error().text;
  auto done = std::move(link->done);
  auto web = link->web;
  web->send_json({{"type", "engage"}, {"viewer", "v1"}});
  ASSERT_EQ(web->next_of_type("armed").value("viewer", ""), "v1");

  qm_test::Chromium browser;
  {
    qm_test::ViewerSite viewer(pages, web, "v1");
    auto started = browser.start(dir, viewer.page_url());
    ASSERT_TRUE(started) << started.error().text;
    auto host_lines = [&] {
      std::string s;
      for (auto& l : err.all()) s += "  " + l + "\n";
      return s;
    };
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& j : viewer.reports())
            if (j.value("dc", "") == "open") return true;
          return false;
        },
        60s))
        << "the channel did not open; host lines:\n" << host_lines() << "chromium:\n" << browser.log_tail();

    auto send_text = [&](const std::string& t) {
      auto s = browser.evaluate(send_js(t), 5s);
      ASSERT_TRUE(s) << s.error().text;
    };
    auto send = [&](const json& m) {
      auto s = browser.evaluate(send_js(m.dump()), 5s);
      ASSERT_TRUE(s) << s.error().text;
    };
    auto count = [&] {
      auto c = browser.evaluate("window.hostTexts.length", 5s);
      return c && c->is_number() ? c->get<std::size_t>() : std::size_t{0};
    };
    // The first text of kind `t` the host sent after `from`, and after the
    // first text of kind `after` there when one is named.
    auto next_of = [&](const std::string& t, std::size_t from, std::chrono::milliseconds limit = 10s,
                       const std::string& after = {}) {
      json got;
      wait_until(
          [&] {
            auto r = browser.evaluate(texts_from(from), 5s);
            if (!r || !r->is_array()) return false;
            bool seen = after.empty();
            for (auto& j : *r) {
              if (seen && j.value("t", "") == t) {
                got = j;
                return true;
              }
              seen = seen || j.value("t", "") == after;
            }
            return false;
          },
          limit);
      return got;
    };

    // The known folders, then one of them: folders first.
    auto at = count();
    send({{"t", "dir"}, {"id", 1}, {"path", ""}});
    auto roots = next_of("dir", at);
    ASSERT_TRUE(roots.is_object()) << host_lines();
    EXPECT_EQ(roots["id"], 1);
    std::vector<std::string> names;
    for (auto& e : roots["entries"]) names.push_back(e.value("n", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Downloads"})) << roots.dump();
    ASSERT_FALSE(roots["entries"].empty());
    auto documents = roots["entries"][0].value("path", "");

    at = count();
    send({{"t", "dir"}, {"id", 2}, {"path", documents}});
    auto listing = next_of("dir", at);
    names.clear();
    for (auto& e : listing["entries"]) names.push_back(e.value("n", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Letters", "big.bin", "notes.txt"})) << listing.dump();
    std::string big;
    for (auto& e : listing["entries"])
      if (e.value("n", "") == "big.bin") {
        big = e.value("path", "");
        EXPECT_EQ(e.value("size", 0u), FILE_BYTES);
      }
    ASSERT_FALSE(big.empty());

    // A path outside the known folders is one word.
    at = count();
    send({{"t", "get"}, {"id", 3}, {"path", "C:\\Windows\\win.ini"}});
    EXPECT_EQ(next_of("file", at), json::parse(R"({"error":"closed","id":3,"t":"file"})"));

    // The download arrives whole, in order, and hashes as the file does.
    send({{"t", "get"}, {"id", 4}, {"path", big}});
    json got;
    bool whole = wait_until(
        [&] {
          auto r = browser.evaluate(download_js(4), 10s);
          if (!r || !r->is_object()) return false;
          got = *r;
          return got.value("done", false);
        },
        60s);
    ASSERT_TRUE(whole) << got.dump() << "\n" << host_lines();
    EXPECT_EQ(got["size"], FILE_BYTES);
    EXPECT_EQ(got["chunks"], (FILE_BYTES + 24575) / 24576);
    EXPECT_EQ(got["name"], "big.bin");
    EXPECT_TRUE(got["seqs"].get<bool>());
    EXPECT_EQ(got["lasts"], 1);
    EXPECT_EQ(got["sha"], sha256_hex(noise(FILE_BYTES)));

    // The clipboard: the host's text comes whole, the viewer's goes in.
    at = count();
    send({{"t", "clip"}, {"dir", "get"}});
    auto clip = next_of("clip", at);
    EXPECT_EQ(clip.value("s", ""), "copied on the host \u00e9\U0001F600") << clip.dump();
    const std::u16string put = u"from the viewer \u4e2d\u6587";
    send({{"t", "clip"}, {"dir", "put"}, {"s", qm::utf16_to_utf8(put)}});
    EXPECT_TRUE(wait_until([&] { return platform::clipboard::standin::block() == put + u'\0'; }, 10s))
        << qm::utf16_to_utf8(platform::clipboard::standin::block().value_or(u"(none)"));
    at = count();
    send({{"t", "clip"}, {"dir", "get"}});
    EXPECT_EQ(next_of("clip", at).value("s", ""), qm::utf16_to_utf8(put));

    // The window list, then minimise and restore: each answer is followed by
    // a fresh list that shows the change.
    auto wins = next_of("wins", 0, 15s);
    ASSERT_TRUE(wins.is_object()) << host_lines();
    ASSERT_EQ(wins["items"].size(), 1u) << wins.dump();
    auto item = wins["items"][0];
    EXPECT_EQ(item["title"], "Notes - Editor");
    EXPECT_EQ(item["p"], "editor.exe");
    EXPECT_EQ(item["m"], 0);
    EXPECT_EQ(item["r"], json::parse("[40,30,400,300]"));
    const auto id = item["id"].get<std::int64_t>();
    for (auto [seq, op, minimised] : {std::tuple{7, "min", 1}, std::tuple{8, "restore", 0}}) {
      at = count();
      testing::internal::CaptureStderr();
      // Window requests begin with their kind, as the viewer writes them.
      send_text(R"({"t":"win","seq":)" + std::to_string(seq) + R"(,"id":")" + std::to_string(id) + R"(","op":")" + op +
                R"("})");
      auto winr = next_of("winr", at);
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(winr, json({{"t", "winr"}, {"seq", seq}, {"ok", true}})) << op;
      auto after = next_of("wins", at, 10s, "winr");
      ASSERT_EQ(after["items"].size(), 1u) << after.dump();
      EXPECT_EQ(after["items"][0]["m"], minimised) << op;
      EXPECT_EQ(pc::window_facts(static_cast<pc::WindowId>(id)).minimized, minimised == 1) << op;
      EXPECT_NE(log.find(std::string("Quillmere window: ") + op + " by viewer "), std::string::npos) << log;
    }
    // A window that is gone is one word.
    at = count();
    send_text(R"({"t":"win","seq":9,"id":"12345","op":"min"})");
    EXPECT_EQ(next_of("winr", at), json::parse(R"({"t":"winr","seq":9,"ok":false,"why":"gone"})"));

    web->send_json({{"type", "release"}, {"viewer", "v1"}});
    EXPECT_TRUE(wait_until([&] { return err.count("Quillmere process after a viewer session") == 1; }, 10s))
        << host_lines();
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
