// Viewers that come back under the same viewer id, with headless Chromium
// as the viewer and the whole program from outside:
//  - a page reloaded at once: the website relays the page's offer, sends
//    "release" 0-0.2 s later and engages the same id again at once with a
//    new page;
//  - a page that comes back while its old session ends by itself: the old
//    page closes its connection, and as soon as the host writes that the
//    session ends the website engages the same id once.
// Every new page must connect; the one engage must be answered; and from the
// release (or the end) on nothing of the old session may reach the website
// under the viewer's id before the new page's offer. Both builds: the Linux
// build with the sanitizers, and the Windows build under wine.
// Each form of each build is a test of its own, with one host and one
// browser; QM_COMEBACK_ROUNDS rounds of it (15, which keeps each well
// within the test limit on a loaded machine; 30 to measure), and
// QM_COMEBACK_PROGRAM runs another build of the program (of the same kind
// as the test's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/chromium.hpp"
#include "tests/support/viewer_site.hpp"
#include "tests/whole/host_run.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm_e2e::read_file;
using qm_e2e::wait_until;

const std::string kSource = QM_SOURCE_DIR;
const std::string kNativeBuild = QM_BINARY_DIR;
const std::string kOpenH264 = QM_TEST_OPENH264_DLL;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string tail(const std::string& s, std::size_t n = 6000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The website between the host's link and the viewer pages. What the host
// sends for a viewer goes to the viewer's page of the moment. After a
// release (or an end) and a new engage, the host's texts for the viewer
// that come before its "armed" for the new engage were on their way before
// the host took the release in: the website drops them. Those that come
// after that "armed" and before the new page's offer went out, and a second
// answer after it, can only be the old session's.
class Website {
 public:
  explicit Website(std::shared_ptr<qm_test::AgentConn> link) : link_(std::move(link)) {
    pump_ = std::thread([this] { pump(); });
  }
  ~Website() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }

  // The relay of a new page of `viewer`; from now on the viewer's texts go
  // to it, and the old page's queue is dropped.
  qm_test::ViewerSite::Relay page(const std::string& viewer) {
    auto q = std::make_shared<Queue>();
    {
      std::lock_guard lk(mu_);
      viewer_ = viewer;
      page_ = q;
      offered_ = false;
    }
    qm_test::ViewerSite::Relay r;
    r.send = [this](std::string t) {
      if (t.find("\"webrtc_offer\"") != std::string::npos) {
        std::lock_guard lk(mu_);
        offered_ = true;
        answers_ = 0;
        cv_.notify_all();
      }
      link_->send_text(std::move(t));
    };
    r.next = [q](std::chrono::milliseconds wait) -> std::optional<std::string> {
      std::unique_lock lk(q->mu);
      if (!q->cv.wait_for(lk, wait, [&] { return !q->texts.empty(); })) return std::nullopt;
      auto t = std::move(q->texts.front());
      q->texts.pop_front();
      return t;
    };
    r.closed = [this] { return link_->closed(); };
    return r;
  }
  // The old session of the viewer is let go (or ends) now.
  void old_gone() {
    std::lock_guard lk(mu_);
    gone_ = true;
    armed_again_ = false;
    offered_ = false;
  }
  bool wait_offered(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return offered_; });
  }
  // Waits for the host's {"type":"armed"} for `viewer`.
  bool wait_armed(const std::string& viewer, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto it = armed_.begin(); it != armed_.end(); ++it)
        if (*it == viewer) {
          armed_.erase(it);
          return true;
        }
      return false;
    });
  }
  struct Stale {
    int answers = 0, candidates = 0, other = 0;
    int in_flight = 0;  // dropped by the website before the new "armed"
    std::vector<std::string> texts;
  };
  // What came of the old session, and forgets it.
  Stale take_stale() {
    std::lock_guard lk(mu_);
    gone_ = false;
    return std::exchange(stale_, {});
  }
  // The texts for one viewer, whole, for a round that went wrong.
  std::string log_of(const std::string& viewer) const {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& t : all_)
      if (t.find("\"viewer\":\"" + viewer + "\"") != std::string::npos) all += "  " + t.substr(0, 300) + "\n";
    return all;
  }
  std::string log() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& t : all_) all += "  " + t.substr(0, 200) + "\n";
    return tail(all, 4000);
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> texts;
  };
  void pump() {
    while (!stop_) {
      auto t = link_->next_text(100ms);
      if (!t) {
        if (link_->closed()) return;
        continue;
      }
      auto j = json::parse(*t, nullptr, false);
      const std::string type = j.is_object() ? j.value("type", "") : "";
      const std::string viewer = j.is_object() && j.contains("viewer") && j["viewer"].is_string() ? j["viewer"].get<std::string>() : "";
      std::shared_ptr<Queue> q;
      {
        std::lock_guard lk(mu_);
        all_.push_back(*t);
        if (type == "armed") {
          if (viewer == viewer_ && gone_) armed_again_ = true;
          armed_.push_back(viewer);
          cv_.notify_all();
          continue;
        }
        if (viewer != viewer_ || (!type.starts_with("webrtc_") && type != "release")) continue;
        if (gone_ && !armed_again_) {
          ++stale_.in_flight;
          continue;
        }
        // Before the new page's offer nothing of the viewer's can be new;
        // after it, one answer is.
        bool old = gone_ && !offered_;
        if (type == "webrtc_answer" && offered_ && ++answers_ > 1) old = true;
        if (old) {
          if (type == "webrtc_answer") ++stale_.answers;
          else if (type == "webrtc_ice_candidate") ++stale_.candidates;
          else ++stale_.other;
          stale_.texts.push_back(t->substr(0, 160));
        }
        q = page_;
      }
      if (!q) continue;
      std::lock_guard lk(q->mu);
      q->texts.push_back(*t);
      q->cv.notify_all();
    }
  }

  std::shared_ptr<qm_test::AgentConn> link_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string viewer_;
  std::shared_ptr<Queue> page_;
  bool gone_ = false, armed_again_ = false, offered_ = false;
  int answers_ = 0;
  Stale stale_;
  std::vector<std::string> armed_;
  std::vector<std::string> all_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

bool page_connected(const qm_test::ViewerSite& v) {
  for (auto& j : v.reports())
    if (j.is_object() && j.value("state", "") == "connected") return true;
  return false;
}

std::string page_errors(const qm_test::ViewerSite& v) {
  std::string out;
  for (auto& j : v.reports())
    if (j.is_object() && j.contains("error")) out += j["error"].dump() + "\n";
  return out;
}

enum class Form { reload, end };

struct Target {
  bool windows = false;
  std::string host;
  Form form = Form::reload;
};

void come_back(Target t) {
  if (const char* other = std::getenv("QM_COMEBACK_PROGRAM"); other && *other) t.host = other;
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (access(t.host.c_str(), R_OK) != 0) GTEST_SKIP() << t.host << " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) GTEST_SKIP() << "no test OpenH264 library";
  if (t.windows) {
    if (access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "no wine64";
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  }
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  const int rounds = setting("QM_COMEBACK_ROUNDS", 15);

  auto dir = fs::temp_directory_path() / ("quillmere-comeback-" + std::to_string(getpid()));
  fs::create_directories(dir / "appdata");
  qm_e2e::Website web(dir);
  const fs::path program = qm_e2e::place_program(t.host, dir);
  auto host_log = [&] { return qm_e2e::host_log(dir); };
  auto env = web.host_env();
  qm_e2e::Screen screen;
  qm_e2e::Child host;
  std::string prefix;
  if (t.windows) {
    ASSERT_TRUE(screen.start(dir, 1280, 800));
    // A prefix, and so a wine server, per form: the two may run side by side.
    prefix = qm_e2e::wine_prefix(t.form == Form::reload ? "-comeback" : "-comeback-end");
    setenv("QM_WINEPREFIX", prefix.c_str(), 1);
    qm_e2e::end_wine_server(prefix);
    ASSERT_EQ(std::system((kSource + "/scripts/wine-run cmd.exe /c exit 0 >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, qm_e2e::wine_profile(prefix) / "AppData" / "Local"));
    ASSERT_TRUE(host.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env));
  } else {
    ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));
    env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
    ASSERT_TRUE(host.start({program.string()}, dir / "host.log", env));
  }
  const std::string why = qm_e2e::sign_in();
  ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << tail(host_log());
  auto link = web.agents.next_conn(60s);
  ASSERT_TRUE(link) << "the host did not connect\n" << tail(host_log());
  ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << tail(host_log());
  Website site(link);

  qm_test::Chromium browser;
  auto started = browser.start(dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string ends_line = "Ending the session.";
  std::vector<std::string> failures;
  int connected[2] = {0, 0}, answered_at_once = 0;
  int stale_answers[2] = {0, 0}, stale_candidates[2] = {0, 0}, stale_other[2] = {0, 0}, in_flight[2] = {0, 0};
  long slowest_armed = 0;

  std::unique_ptr<qm_test::ViewerSite> page;
  auto open_page = [&](const std::string& id) {
    page.reset();
    page = std::make_unique<qm_test::ViewerSite>(*web.pages, site.page(id), id);
    return static_cast<bool>(browser.navigate(page->page_url()));
  };
  // The new page connects, and nothing of the old session came meanwhile.
  std::size_t round_mark = 0;  // the host log's size when the round began
  auto comes_back = [&](int form, const std::string& what, const std::string& id) {
    const bool up = wait_until([&] { return page_connected(*page); }, 30s, 50ms);
    if (up) ++connected[form];
    else
      failures.push_back(what + ": the new page never connected; its errors: " + page_errors(*page) +
                         "\n  the website's texts for it:\n" + site.log_of(id) + "  the host in that round:\n" +
                         tail(host_log().substr(std::min(round_mark, host_log().size())), 8000));
    auto stale = site.take_stale();
    stale_answers[form] += stale.answers;
    stale_candidates[form] += stale.candidates;
    stale_other[form] += stale.other;
    in_flight[form] += stale.in_flight;
    for (auto& s : stale.texts) failures.push_back(what + ": the old session's " + s);
  };

  for (int r = 0; r < rounds && !::testing::Test::HasFatalFailure(); ++r) {
    round_mark = host_log().size();
    // A page reloaded right after its offer.
    if (t.form == Form::reload) {
      const std::string id = "r" + std::to_string(r);
      const std::string what = "reload " + std::to_string(r);
      link->send_json({{"type", "engage"}, {"viewer", id}});
      ASSERT_TRUE(site.wait_armed(id, 20s)) << what << ": no armed\n" << site.log() << tail(host_log());
      ASSERT_TRUE(open_page(id));
      ASSERT_TRUE(site.wait_offered(20s)) << what << ": the page made no offer";
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(rng)));
      site.old_gone();
      link->send_json({{"type", "release"}, {"viewer", id}});
      link->send_json({{"type", "engage"}, {"viewer", id}});
      ASSERT_TRUE(open_page(id));
      EXPECT_TRUE(site.wait_armed(id, 20s)) << what << ": no armed for the new page\n" << site.log();
      comes_back(0, what, id);
      link->send_json({{"type", "release"}, {"viewer", id}});
    }
    // A page that comes back while its session ends by itself.
    if (t.form == Form::end) {
      const std::string id = "e" + std::to_string(r);
      const std::string what = "end " + std::to_string(r);
      link->send_json({{"type", "engage"}, {"viewer", id}});
      ASSERT_TRUE(site.wait_armed(id, 20s)) << what << ": no armed\n" << site.log() << tail(host_log());
      ASSERT_TRUE(open_page(id));
      ASSERT_TRUE(wait_until([&] { return page_connected(*page); }, 30s, 50ms))
          << what << ": the first page never connected; " << page_errors(*page) << tail(host_log());
      const std::size_t ends = count_of(host_log(), ends_line);
      ASSERT_TRUE(browser.evaluate("window.pc.close(), true"));
      ASSERT_TRUE(wait_until([&] { return count_of(host_log(), ends_line) > ends; }, 60s, 10ms))
          << what << ": the session did not end\n" << tail(host_log());
      site.old_gone();
      const auto t0 = std::chrono::steady_clock::now();
      link->send_json({{"type", "engage"}, {"viewer", id}});
      if (site.wait_armed(id, 10s)) {
        ++answered_at_once;
        slowest_armed = std::max<long>(
            slowest_armed,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      } else {
        failures.push_back(what + ": the one engage was never answered");
        link->send_json({{"type", "engage"}, {"viewer", id}});  // as a website that tries again would
        ASSERT_TRUE(site.wait_armed(id, 20s)) << what << "\n" << site.log();
      }
      ASSERT_TRUE(open_page(id));
      comes_back(1, what, id);
      link->send_json({{"type", "release"}, {"viewer", id}});
    }
  }
  page.reset();
  (void)browser.navigate("about:blank");
  if (t.form == Form::reload)
    std::printf("reloads: %d of %d connected; stale answers %d, candidates %d, other %d (%d on their way before the "
                "new armed)\n",
                connected[0], rounds, stale_answers[0], stale_candidates[0], stale_other[0], in_flight[0]);
  else
    std::printf("ends: %d of %d first engages answered (slowest %ld ms), %d connected; stale answers %d, "
                "candidates %d, other %d (%d on their way before the new armed)\n",
                answered_at_once, rounds, slowest_armed, connected[1], stale_answers[1], stale_candidates[1],
                stale_other[1], in_flight[1]);
  std::string all;
  for (auto& f : failures) all += "  " + f + "\n";
  EXPECT_TRUE(failures.empty()) << all << "\nthe website got:\n" << site.log() << "\nhost:\n" << tail(host_log());
  browser.stop();
  const bool host_ended = host.stop();
  if (t.windows) {
    qm_e2e::end_wine_server(prefix);
    EXPECT_TRUE(wait_until([&] { return qm_e2e::processes_of_prefix(prefix).empty(); }, 10s))
        << "still running: " << qm_e2e::processes_of_prefix(prefix);
    screen.xvfb.stop();
  } else {
    EXPECT_TRUE(host_ended) << "the host was still running 5 s after Ctrl-C\n" << tail(host_log());
    EXPECT_EQ(host_log().find("runtime error:"), std::string::npos) << tail(host_log());
    EXPECT_EQ(host_log().find("ERROR: AddressSanitizer"), std::string::npos) << tail(host_log());
  }
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace

TEST(ComeBack, LinuxBuildReloadedPage) { come_back({false, kNativeBuild + "/app/quillmere", Form::reload}); }

TEST(ComeBack, LinuxBuildPageBackWhileItsSessionEnds) {
  come_back({false, kNativeBuild + "/app/quillmere", Form::end});
}

TEST(ComeBack, WindowsBuildUnderWineReloadedPage) {
  come_back({true, kSource + "/build/win64/app/quillmere.exe", Form::reload});
}

TEST(ComeBack, WindowsBuildUnderWinePageBackWhileItsSessionEnds) {
  come_back({true, kSource + "/build/win64/app/quillmere.exe", Form::end});
}
