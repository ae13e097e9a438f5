// The link ends while everything it started is still running: website
// calls of every kind on the real agent actions, and armed viewer sessions
// (the real ones, one of them with an offer). The website ends the link by
// a reject, by a closing handshake, or by dropping the connection, over and
// over; the link must end, and every call and session with it, without a
// fault (the sanitizers natively, the process under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/agent/pictures.hpp"
#include "src/agent/uitree.hpp"
#include "src/input/input_lock.hpp"
#include "src/public_mode/link/link_app.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/site/site.hpp"
#include "src/session/registry.hpp"
#include "src/session/session.hpp"
#include "src/session/shared_stream.hpp"
#include "tests/rtc/chromium_offer.hpp"
#include "tests/support/link_rig.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewers_rig.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace viewers_test {
namespace {

namespace fs = std::filesystem;
using public_mode::LinkOutcome;

enum class End { reject, close, drop };
const char* name(End e) { return e == End::reject ? "reject" : e == End::close ? "close" : "drop"; }

// How long each way of ending is repeated: about a minute for all three in
// CI; QM_LINK_ENDS_SECONDS sets it per way for a longer hunt.
std::chrono::seconds budget() {
  if (const char* s = std::getenv("QM_LINK_ENDS_SECONDS"); s && *s) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(18);
}

// Every call kind the website may send, as a bot sends it plainly.
std::vector<json> every_call(int round) {
  const std::string r = std::to_string(round);
  return {
      {{"type", "ocr"}, {"id", "o" + r}},
      {{"type", "type"}, {"id", "t" + r}, {"text", "quill"}},
      {{"type", "move"}, {"id", "m" + r}, {"x", 0.5}, {"y", 0.5}},
      {{"type", "click"}, {"id", "c" + r}, {"x", 0.25}, {"y", 0.25}},
      {{"type", "key"}, {"id", "k" + r}, {"key", "shift"}},
      {{"type", "snap"}, {"id", "s" + r}, {"w", 160}},
      {{"type", "ui"}, {"id", "u" + r}},
      {{"type", "win"}, {"id", "w" + r}},
      {{"type", "windows"}, {"id", "ws" + r}},
      {{"type", "clip"}, {"id", "cl" + r}},
      {{"type", "wait"}, {"id", "wa" + r}, {"ms", 3000}},
      {{"type", "batch"}, {"id", "b" + r}, {"steps", json::array({{{"type", "move"}, {"x", 0.1}, {"y", 0.1}}})}},
      {{"type", "uiclick"}, {"id", "e1"}},
      {{"type", "help"}, {"id", "h" + r}},
      {{"type", "status"}, {"id", "st" + r}},
  };
}

// The threads the sessions started that still run (input, sound, focus,
// teardown, capture and encode). Natively from their names; under wine the
// count is not read and the wait below is its bound alone.
std::size_t session_threads_left() {
#ifdef _WIN32
  return 1;
#else
  std::size_t n = 0;
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.starts_with("vell-") || name.starts_with("quillmere-")) ++n;
  }
  return n;
#endif
}

struct LinkEnds : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));
  link_test::EnvScope env;
  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  public_mode::Saved settings = control_settings();

  LinkEnds() {
    public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
    EXPECT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    env.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
    public_mode::STARTED_MS = env.clock.wall_ms() - 3'600'000;
    env.session = [](public_mode::ViewerSessionArgs a) { return peer::session_task(std::move(a)); };
    vellact::test_set_dispatch({});
    snapopt::test_forget_snapshots();
    uitree::test_forget_tree();
    input_lock::test_reset();
    input_lock::test_quiet_watch_loop(true);
    settings.allow_plain = true;
    settings.ask_view = false;
  }
  ~LinkEnds() override {
    if (HasFailure())
      for (auto& l : env.err.all()) std::cerr << "  link: " << l << "\n";
    public_mode::install_link({});
    public_mode::install_site_texts({});
    public_mode::end_all_sessions(*env.ptr()->banner);
    env.clock.advance(std::chrono::hours(1));
    link_test::wait_until([&] { return env.clock.sleepers() == 0; }, 2s);
    // The sessions' threads post into the runtime until they end (the close
    // watch gives a peer 3 s): the runtime goes after them.
    link_test::wait_until([] { return session_threads_left() == 0; }, 8s, 50ms);
    rt->shutdown();
    public_mode::test_set_save_gate({});
    public_mode::test_clear_trust_anchors();
  }

  // Dials the test website and runs a link on it; none when the dial failed.
  std::optional<std::future<public_mode::LinkOutcome>> start_link(std::shared_ptr<public_mode::AppState> app) {
    public_mode::DialRequest r;
    r.host = "127.0.0.1";
    r.port = site.port();
    r.ws = *public_mode::ws_target(site.url("127.0.0.1"), "/agent");
    auto d = run_sync(rt->executor(), public_mode::dial_website(r), 20s);
    if (!d || !d->ws) return std::nullopt;
    return asio::co_spawn(rt->executor(), public_mode::run_link(std::move(d->ws), std::move(app), settings, env.ptr()),
                          asio::use_future);
  }

  // One link: three viewers armed (the first with an offer), every kind of
  // call sent, then the link ended while they run. Returns what went wrong.
  std::string one_round(End how, int round) {
    auto app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
    auto started = start_link(app);
    if (!started) return "no dial";
    auto done = std::move(*started);
    auto web = agents.next_conn(20s);
    if (!web) return "no connection";
    if (web->next_of_type("hello", 20s).value("type", "") != "hello") return "no hello";
    for (int v = 0; v < 3; ++v) web->send_json({{"type", "engage"}, {"viewer", "v" + std::to_string(v)}});
    int armed = 0;
    for (int v = 0; v < 3; ++v) armed += web->next_of_type("armed", 20s).is_object();
    if (armed != 3) return "armed " + std::to_string(armed) + " of 3";
    web->send_json({{"type", "webrtc_offer"},
                    {"viewer", "v0"},
                    {"offer", {{"type", "offer"}, {"sdp", rtc_test::chromium_offer()}}}});
    for (auto& c : every_call(round)) web->send_json(c);
    // Ends at a different moment each round: at once, or when the first
    // answers are on their way.
    if (round % 3 == 1) (void)web->next_text(200ms);
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 7)));
    switch (how) {
      case End::reject: web->send_json({{"type", "reject"}, {"reason", "ended by the test"}}); break;
      case End::close: web->close(1000); break;
      case End::drop: web->drop(); break;
    }
    if (done.wait_for(30s) != std::future_status::ready) return "the link did not end";
    (void)done.get();
    public_mode::end_all_sessions(*env.ptr()->banner);
    if (!link_test::wait_until([] { return public_mode::held_count() == 0 && peer::banner_viewers().empty(); }, 30s))
      return "sessions still running after the link ended";
    return {};
  }

  void repeat(End how) {
    const auto until = std::chrono::steady_clock::now() + budget();
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto why = one_round(how, rounds);
      ASSERT_TRUE(why.empty()) << name(how) << ", round " << rounds << ": " << why;
      ++rounds;
    }
    std::printf("%s: %d rounds\n", name(how), rounds);
    EXPECT_GE(rounds, 2);
  }
};

TEST_F(LinkEnds, ARejectWithCallsAndSessionsInFlight) { repeat(End::reject); }
TEST_F(LinkEnds, AClosingHandshakeWithCallsAndSessionsInFlight) { repeat(End::close); }
TEST_F(LinkEnds, ADroppedConnectionWithCallsAndSessionsInFlight) { repeat(End::drop); }

#ifdef _WIN32
// What the process holds committed, and how many committed regions are at
// least one picture of `size` bytes big (a picture's section or buffer).
struct Held {
  std::size_t committed = 0;
  std::size_t pictures = 0;
  std::vector<std::tuple<const void*, std::size_t, DWORD>> big;
};
Held held_memory(std::size_t size) {
  Held h;
  MEMORY_BASIC_INFORMATION m;
  const char* at = nullptr;
  while (VirtualQuery(at, &m, sizeof m) == sizeof m) {
    if (m.State == MEM_COMMIT && (m.Type == MEM_PRIVATE || m.Type == MEM_MAPPED)) {
      h.committed += m.RegionSize;
      if (m.RegionSize >= size && m.RegionSize < size + 65536) ++h.pictures;
      if (m.RegionSize >= 1024 * 1024) h.big.emplace_back(m.BaseAddress, m.RegionSize, m.Type);
    }
    const char* next = static_cast<const char*>(m.BaseAddress) + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return h;
}

// Viewers come, get their answer, are shown the screen and go, fifty times
// on one link: the screen's copies and pictures go with each of them.
TEST_F(LinkEnds, ViewersThatComeAndGoLeaveNoPicturesBehind) {
#ifdef QM_TEST_OPENH264_DLL
  // The encoder the host loads, where the host looks for it.
  {
    std::string dll = QM_TEST_OPENH264_DLL;
    if (!dll.empty()) {
      for (auto& c : dll)
        if (c == '/') c = '\\';
      wchar_t local[MAX_PATH];
      DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
      if (n && n < MAX_PATH) {
        const fs::path folder = fs::path(std::wstring(local, n)) / "Quillmere";
        std::error_code ec;
        fs::create_directories(folder, ec);
        fs::copy_file(fs::path("Z:" + dll), folder / "openh264-2.6.0-win64.dll", fs::copy_options::overwrite_existing,
                      ec);
      }
    }
  }
#endif
  auto app = std::make_shared<public_mode::AppState>(rt->executor(), "key", settings);
  auto started = start_link(app);
  ASSERT_TRUE(started);
  auto done = std::move(*started);
  auto web = agents.next_conn(20s);
  ASSERT_TRUE(web);
  ASSERT_EQ(web->next_of_type("hello", 20s).value("type", ""), "hello");
  const std::size_t screen = static_cast<std::size_t>(GetSystemMetrics(SM_CXSCREEN)) * GetSystemMetrics(SM_CYSCREEN) * 4;
  auto cycle = [&](int i) {
    const std::string v = "c" + std::to_string(i);
    web->send_json({{"type", "engage"}, {"viewer", v}});
    if (!web->next_of_type("armed", 20s).is_object()) return "not armed: " + v;
    web->send_json({{"type", "webrtc_offer"},
                    {"viewer", v},
                    {"offer", {{"type", "offer"}, {"sdp", rtc_test::chromium_offer()}}}});
    if (!web->next_of_type("webrtc_answer", 20s).is_object()) return "no answer: " + v;
    // The screen is copied and encoded while the viewer is there.
    std::this_thread::sleep_for(400ms);
    web->send_json({{"type", "release"}, {"viewer", v}});
    if (!link_test::wait_until([] { return peer::subscriber_count() == 0 && peer::banner_viewers().empty(); }, 20s))
      return "still watching: " + v;
    std::this_thread::sleep_for(100ms);
    return std::string();
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cycle(i), "");
  std::this_thread::sleep_for(1s);
  const Held before = held_memory(screen);
  for (int i = 3; i < 53; ++i) ASSERT_EQ(cycle(i), "") << "cycle " << i;
  std::this_thread::sleep_for(1s);
  const Held after = held_memory(screen);
  std::printf("committed %zu KB -> %zu KB; regions of a screen's picture (%zu KB): %zu -> %zu\n",
              before.committed / 1024, after.committed / 1024, screen / 1024, before.pictures, after.pictures);
  std::string grown;
  for (auto& r : after.big)
    if (std::find(before.big.begin(), before.big.end(), r) == before.big.end())
      grown += "  " + std::to_string(std::get<1>(r)) + " bytes, " +
               (std::get<2>(r) == MEM_MAPPED ? "mapped" : "private") + "\n";
  // Two megabytes a viewer would be a hundred here.
  EXPECT_LT(after.committed, before.committed + 24 * 1024 * 1024) << "new regions of a megabyte or more:\n" << grown;
  EXPECT_LE(after.pictures, before.pictures + 2) << "new regions of a megabyte or more:\n" << grown;
  web->drop();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}
#endif

}  // namespace
}  // namespace viewers_test
