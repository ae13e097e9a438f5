// Glass-to-glass latency: an X program (g2g_stamp) paints the wall clock as
// a stamp on an Xvfb screen every frame; the Windows build under wine
// captures, encodes and sends that screen to headless Chromium, whose page
// reads the stamp from each presented frame and takes the difference to its
// own clock. A GStreamer sender of the same screen (g2g_gst.py) sends to the
// same viewer page.
//
// Per screen size it runs the host at its own levels, then GStreamer scaled
// to the picture size the host sent, then the host held at a rate that gives
// GStreamer's bytes a frame (within 10%, trying again with a corrected rate),
// and sets those two rows against each other only over the time each kept
// the same picture size (a row's span is cut where the viewer was shown a new
// size) and when their bytes a frame there are that close. CPU comes from the
// sender's threads in /proc: the whole process, its screen-copy thread, and
// the rest. bench/README.md tells what each figure means.
//
//   g2g [--seconds N] [--size WxH]... [--sender host|gstreamer|both]
//       [--gst-kbits N] [--host-kbits N] [--gst-complexity low|medium|high]
//       [--holds N] [--hold-level yes|no]
//       (15 s; 1920x1080 and 1280x720; both senders; GStreamer at 4500
//       kbit/s and at medium complexity, as the host encodes; the host's
//       first row at its own levels' rates, or held at --host-kbits, which a
//       test build reads from QUILLMERE_TEST_VIDEO_KBITS; up to 3 runs of
//       the host held to GStreamer's bytes a frame; the host's picture level
//       stepped by its pace, or held at its first with --hold-level yes)
//
// It makes a network namespace of its own (run it as root, as the tests
// run), and a wine prefix of its own ($QM_WINEPREFIX or the shared one,
// with "-g2g").
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/g2g_figures.hpp"

#include "tests/whole/host_run.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm_e2e::wait_until;

const std::string kSource = QM_SOURCE_DIR;
const std::string kStamp = QM_G2G_STAMP;
const std::string kOpenH264 = QM_TEST_OPENH264_DLL;

using g2g::Size;

struct Figures {
  std::string sender;
  std::string row;  // the row's own name in the run, for the files it keeps
  Size screen;
  Size picture;  // the size its figures are of (0x0: it kept none long enough)
  // The span cut where the viewer was shown a new picture size, and its
  // figures per size; the figures below are those of one size (`picture`).
  g2g::Cut cut;
  std::vector<g2g::AtSize> sizes;
  std::string not_steady;  // why no size's figures were taken, if none were
  double span = 0;
  std::size_t frames = 0, unread = 0;
  double p50 = 0, p95 = 0, fps = 0, seconds_at = 0;
  // The sender's process and its threads, in CPU seconds a second.
  g2g::CpuSplit cpu;
  bool cpu_read = false;
  // The names of the threads that copy the screen.
  std::vector<std::string> copy_threads;
  // The processes that work for it (the wine server; the X server, which
  // also serves the screen copies and the stamp's painting).
  std::vector<std::pair<std::string, double>> beside;
  std::string picture_report;  // the host's own 5 s report of its frames
  // What the viewer received at that size over the same time: bytes a frame,
  // kbit/s and frames a second (0: not known).
  double frame_bytes = 0, kbits = 0, encoded_fps = 0;
  // What the encoder made, in the sender's own count: the host's from its
  // last 5 s report, GStreamer's over the whole span.
  double encoder_frame_bytes = 0, encoder_kbits = 0;
  int held_kbits = 0;         // the rate the host was held to (0: its levels')
  std::string load0, load1;  // the machine's load average at the span's ends
  std::string error;
};

// Where a run keeps a row's file for a closer look when $QM_G2G_LOG names a
// place; none otherwise.
std::optional<std::string> kept_path(const Figures& f, const char* ext) {
  const char* keep = std::getenv("QM_G2G_LOG");
  if (!keep || !*keep) return std::nullopt;
  return g2g::row_file(keep, f.row, f.screen, ext);
}

std::string load_average() {
  std::istringstream in(qm_e2e::read_file("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The number that follows `before` in `line`, or 0.
double number_after(const std::string& line, const std::string& before) {
  auto at = line.find(before);
  if (at == std::string::npos) return 0;
  return std::strtod(line.c_str() + at + before.size(), nullptr);
}

// The number that precedes `after` in `line` (the last such), or 0.
double number_before(const std::string& line, const std::string& after) {
  auto at = line.rfind(after);
  if (at == std::string::npos) return 0;
  auto from = line.find_last_of(' ', at == 0 ? 0 : at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return std::strtod(line.c_str() + from, nullptr);
}

// Reads the stamp from every presented frame (requestVideoFrameCallback):
// the glass-to-glass time is when the frame is shown less the stamp.
std::string reader(int screen_width) {
  return R"JS((() => {
  const W0 = )JS" + std::to_string(screen_width) + R"JS(;
  const v = document.querySelector('video');
  if (!v) return false;
  window.g2g = {lat: [], shown: 0, unread: 0, sizes: []};
  const c = document.createElement('canvas');
  const g = c.getContext('2d', {willReadFrequently: true});
  let last = -1;
  const step = (now, meta) => {
    const w = v.videoWidth;
    if (w) {
      // The picture's own size, each change once in the order shown.
      const fw = meta.width || w, fh = meta.height || v.videoHeight;
      const z = window.g2g.sizes, top = z[z.length - 1];
      if (!top || top[0] !== fw || top[1] !== fh) z.push([fw, fh]);
      const s = w / W0;
      c.width = Math.ceil(50 * 24 * s) + 1;
      c.height = Math.ceil(48 * s) + 1;
      g.drawImage(v, 0, 0);
      const row = g.getImageData(0, Math.floor(36 * s), c.width, 1).data;
      const on = (i) => { const o = Math.floor((i * 24 + 12) * s) * 4; return row[o] + row[o + 1] + row[o + 2] > 384; };
      if (on(0) && !on(49)) {
        let t = 0;
        for (let i = 1; i <= 48; ++i) t = t * 2 + (on(i) ? 1 : 0);
        const shown = performance.timeOrigin + (meta.expectedDisplayTime || now);
        window.g2g.shown++;
        if (t !== last) { window.g2g.lat.push(shown - t); last = t; }
      } else {
        window.g2g.unread++;
      }
    }
    v.requestVideoFrameCallback(step);
  };
  v.requestVideoFrameCallback(step);
  return true;
})())JS";
}

// What the page saw since the last tick, and the viewer's counts of what it
// received as they stand.
const char* kTick = R"JS((async () => {
  const g = window.g2g;
  const out = {lat: g.lat, unread: g.unread, sizes: g.sizes, bytes: 0, frames: 0};
  g.lat = []; g.unread = 0; g.shown = 0; g.sizes = [];
  (await window.pc.getStats()).forEach((r) => {
    if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
    out.bytes += r.bytesReceived || 0;
    out.frames += (r.framesReceived ?? r.framesDecoded) || 0;
  });
  return out;
})())JS";

// The last line of `text` holding `head`, from `head` on.
std::string last_line(const std::string& text, const std::string& head) {
  auto at = text.rfind(head);
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// A process named `comm` of the wine prefix.
std::optional<pid_t> wine_pid(const std::string& comm, const std::string& prefix) {
  const std::string want = "WINEPREFIX=" + prefix + std::string(1, '\0');
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    if (qm_e2e::read_file(e.path() / "comm") != comm + "\n") continue;
    std::string env = qm_e2e::read_file(e.path() / "environ");
    if (env.find(want) == std::string::npos) continue;
    return static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
  }
  return std::nullopt;
}

// A child with its standard input and output as pipes: lines out, lines in.
class LineChild {
 public:
  bool start(const std::vector<std::string>& argv, const fs::path& err) {
    int in[2], outp[2];
    if (argv.empty() || pipe(in) != 0 || pipe(outp) != 0) return false;
    // Made before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    const std::string err_path = err.string();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(outp[1], 1);
      if (int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) dup2(fd, 2);
      close(in[1]);
      close(outp[0]);
      execv(a[0], a.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(outp[1]);
    to_ = in[1];
    from_ = outp[0];
    reader_ = std::thread([this] {
      std::string buf;
      char b[4096];
      for (;;) {
        ssize_t n = read(from_, b, sizeof b);
        if (n <= 0) break;
        buf.append(b, std::size_t(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    return true;
  }
  void send(std::string line) {
    std::lock_guard lk(write_mu_);
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return std::nullopt;
    auto l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return eof_ && lines_.empty();
  }
  pid_t pid() const { return pid_; }
  ~LineChild() {
    if (pid_ > 0) {
      close(to_);
      kill(-pid_, SIGINT);
      for (int i = 0; i < 30 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex mu_, write_mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

double clock_tick() { return double(sysconf(_SC_CLK_TCK)); }

// User plus system CPU seconds of a process (its ended threads included).
std::optional<double> cpu_seconds_of(pid_t pid) {
  auto t = g2g::stat_ticks(qm_e2e::read_file("/proc/" + std::to_string(pid) + "/stat"));
  if (!t) return std::nullopt;
  return double(*t) / clock_tick();
}

// The process's threads now: Wine's threads are Linux threads, and both
// Wine (from SetThreadDescription) and GStreamer (its streaming threads,
// "<element>:<pad>") name them in the task's comm.
std::vector<g2g::Task> tasks_of(pid_t pid) {
  std::vector<g2g::Task> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto ticks = g2g::stat_ticks(qm_e2e::read_file(e.path() / "stat"));
    std::string name = qm_e2e::read_file(e.path() / "comm");
    if (!ticks || name.empty()) continue;
    if (name.back() == '\n') name.pop_back();
    out.push_back({std::atoi(e.path().filename().c_str()), name, double(*ticks) / clock_tick()});
  }
  return out;
}

using PidOf = std::function<std::optional<pid_t>()>;
using CpuOf = std::vector<std::pair<std::string, PidOf>>;

// Sets the row's figures to those of its time at one size.
void take_part(Figures& out, const g2g::AtSize& a) {
  out.picture = a.size;
  out.seconds_at = a.seconds;
  out.frames = a.lat.size();
  out.unread = a.unread;
  out.p50 = percentile(a.lat, 0.5);
  out.p95 = percentile(a.lat, 0.95);
  out.fps = a.shown();
  out.cpu = a.cpu;
  out.cpu_read = a.cpu_read;
  out.frame_bytes = a.frame_bytes();
  out.kbits = a.seconds > 0 ? a.bytes * 8 / a.seconds / 1000 : 0;
  out.encoded_fps = a.seconds > 0 ? a.frames / a.seconds : 0;
}

// The row's figures at `want` (at the size it kept longest when none is
// given); the reason when it did not keep that size long enough.
std::optional<std::string> settle_at(Figures& f, Size want = {}) {
  const g2g::AtSize* part = nullptr;
  if (auto why = g2g::steady_part(f.sizes, want, part)) {
    f.not_steady = *why;
    return why;
  }
  f.not_steady.clear();
  take_part(f, *part);
  return std::nullopt;
}

// The stamp reader's figures over `seconds`, read every half second with the
// CPU of the sender `sender` split by its threads (those named in
// `out.copy_threads` copy the screen), and the CPU of the processes `beside`
// it over the whole span. The span is cut where the picture changed size;
// `span_start` / `span_end` are told when it begins and ends.
bool take_figures(qm_test::Chromium& browser, std::chrono::seconds seconds, const PidOf& sender, const CpuOf& beside,
                  Figures& out, const std::function<void()>& span_start = {},
                  const std::function<void()>& span_end = {}) {
  auto beside_now = [&] {
    std::vector<std::optional<double>> v;
    for (auto& [name, pid] : beside) {
      auto p = pid();
      v.push_back(p ? cpu_seconds_of(*p) : std::nullopt);
    }
    return v;
  };
  std::this_thread::sleep_for(5s);
  if (span_start) span_start();
  out.load0 = load_average();
  auto pid = sender();
  auto b0 = beside_now();
  std::vector<g2g::Tick> ticks;
  std::vector<double> all;  // every stamp's figure, in the order shown
  auto t0 = std::chrono::steady_clock::now();
  for (int k = 0;; ++k) {
    if (k > 0) std::this_thread::sleep_until(t0 + k * 500ms);
    auto got = browser.evaluate(kTick, 5s);
    g2g::Tick t;
    t.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got || !got->is_object()) {
      out.error = "the page gave no figures";
      return false;
    }
    for (auto& z : (*got)["sizes"])
      if (z.is_array() && z.size() == 2) t.sizes.push_back({z[0].get<int>(), z[1].get<int>()});
    // The stamps read before the span only tell what was on screen as it began.
    if (k > 0) {
      t.lat = (*got)["lat"].get<std::vector<double>>();
      t.unread = (*got).value("unread", 0u);
      all.insert(all.end(), t.lat.begin(), t.lat.end());
    }
    t.bytes = (*got).value("bytes", 0.0);
    t.frames = (*got).value("frames", 0.0);
    if (pid) {
      t.tasks = tasks_of(*pid);
      if (auto c = cpu_seconds_of(*pid)) t.cpu = *c, t.cpu_read = true;
    }
    ticks.push_back(std::move(t));
    if (ticks.back().t >= double(seconds.count())) break;
  }
  out.span = ticks.back().t;
  auto b1 = beside_now();
  if (span_end) span_end();
  out.load1 = load_average();
  // Each frame's figure in the order shown, for a closer look.
  if (auto path = kept_path(out, ".lat")) {
    std::ofstream f(*path);
    for (double v : all) f << v << "\n";
  }
  const auto& copy = out.copy_threads;
  out.cut = g2g::cut_span(ticks);
  out.sizes = g2g::per_size(ticks, out.cut,
                            [&copy](const std::string& n) { return std::find(copy.begin(), copy.end(), n) != copy.end(); });
  (void)settle_at(out);
  for (std::size_t i = 0; i < beside.size(); ++i)
    if (b0[i] && b1[i]) out.beside.emplace_back(beside[i].first, (*b1[i] - *b0[i]) / out.span);
  return true;
}

bool first_picture(qm_test::ViewerSite& viewer) {
  return wait_until(
      [&] {
        for (auto& j : viewer.reports())
          if (j.contains("video") && j["video"].value("framesDecoded", 0) >= 1) return true;
        return false;
      },
      60s, 250ms);
}

// What both senders start from: a scratch folder, an X screen of the size,
// and the stamp program painting on it. The folder goes last, after the
// programs using it have ended.
struct Stage {
  struct Folder {
    fs::path d;
    ~Folder() {
      std::error_code e;
      if (!d.empty()) fs::remove_all(d, e);
    }
  } folder;
  fs::path dir;
  qm_e2e::Screen screen;
  qm_e2e::Child stamp;

  std::string start(const std::string& tag, Size size) {
    dir = fs::temp_directory_path() / (tag + std::to_string(getpid()) + "-" + std::to_string(size.w));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    folder.d = dir;
    if (!screen.start(dir, size.w, size.h)) return "Xvfb did not start";
    stamp.start({kStamp, "60"}, dir / "stamp.log");
    if (!wait_until([&] { return qm_e2e::read_file(dir / "stamp.log").starts_with("ready"); }, 10s))
      return "the stamp program did not start: " + qm_e2e::read_file(dir / "stamp.log");
    return {};
  }
};

// Whether the host's picture level is held where the viewer's quality starts
// it (a test build reads QUILLMERE_TEST_VIDEO_LEVEL_HELD), so that its
// picture keeps one size under any load.
bool g_hold_level = false;

// kbits: the rate the picture is held to (0: the levels' own).
Figures measure_host(Size size, std::chrono::seconds seconds, int kbits, std::string row) {
  Figures out;
  out.sender = "Quillmere (Windows build under wine";
  out.sender += kbits > 0 ? ", held at " + std::to_string(kbits) + " kbit/s" : ", at its levels' rates";
  out.sender += g_hold_level ? ", its level held)" : ")";
  out.row = std::move(row);
  out.screen = size;
  out.held_kbits = kbits;
  // Its capture thread, which without a duplication (as under wine) copies
  // the screen and scales the copy to the picture size (the test build names
  // it), and the thread that copies beside a duplication.
  out.copy_threads = {"vell-capture", "quillmere-gdi"};
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    return out;
  };
  Stage stage;
  if (auto why = stage.start("quillmere-g2g-", size); !why.empty()) return fail(why);
  const fs::path& dir = stage.dir;

  // Once: wine-run takes it from QM_WINEPREFIX, which then holds it, and
  // the next size must not make a prefix of its own.
  static const std::string prefix = qm_e2e::wine_prefix("-g2g");
  setenv("QM_WINEPREFIX", prefix.c_str(), 1);
  qm_e2e::end_wine_server(prefix);
  // The first wine run makes the prefix, whose Local AppData takes the
  // encoder's library.
  qm_e2e::run(kSource + "/scripts/wine-run cmd /c exit >/dev/null 2>&1");
  if (!qm_e2e::install_openh264(kOpenH264, qm_e2e::wine_profile(prefix) / "AppData" / "Local"))
    return fail("the OpenH264 library could not be put in place");

  qm_e2e::Website web(dir);
  auto program = qm_e2e::place_program(kSource + "/build/win64/app/quillmere.exe", dir);
  qm_e2e::Child host;
  auto env = web.host_env();
  if (kbits > 0) env.push_back("QUILLMERE_TEST_VIDEO_KBITS=" + std::to_string(kbits));
  if (g_hold_level) env.push_back("QUILLMERE_TEST_VIDEO_LEVEL_HELD=1");
  host.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env);
  struct EndWine {
    std::string p;
    qm_e2e::Child& h;
    ~EndWine() {
      h.stop();
      qm_e2e::end_wine_server(p);
    }
  } end_wine{prefix, host};
  if (auto why = qm_e2e::sign_in(); !why.empty()) return fail(why + "\n" + qm_e2e::host_log(dir));
  auto conn = web.agents.next_conn(60s);
  if (!conn) return fail("the host did not connect to the website");
  if (!conn->next_of_type("hello", 30s).is_object()) return fail("no hello");
  conn->send_json({{"type", "engage"}, {"viewer", "v1"}});
  if (!conn->next_of_type("armed", 20s).is_object()) return fail("not armed");

  qm_test::ViewerSite viewer(*web.pages, conn, "v1");
  qm_test::Chromium browser;
  if (auto started = browser.start(dir / "chromium", viewer.page_url()); !started) return fail(started.error().text);
  if (!first_picture(viewer)) return fail("no picture\n" + qm_e2e::host_log(dir));
  auto installed = browser.evaluate(reader(size.w));
  if (!installed || *installed != true) return fail("the stamp reader did not start");
  pid_t xvfb = stage.screen.xvfb.pid();
  PidOf sender = [&] { return wine_pid("quillmere.exe", prefix); };
  CpuOf beside = {{"wineserver", [&] { return wine_pid("wineserver64", prefix); }},
                  {"Xvfb", [xvfb] { return std::optional<pid_t>(xvfb); }}};
  if (!take_figures(browser, seconds, sender, beside, out)) return out;
  std::string log = qm_e2e::host_log(dir);
  // The whole log, for a closer look.
  if (auto path = kept_path(out, ".log")) std::ofstream(*path) << log;
  // Its own split of a frame (copy, scale and encode, which takes BGRA and
  // converts; its send: packetizing, SRTP and the socket writes of a frame).
  // The link and lag lines tell what held the frame rate back.
  for (const char* head : {"Quillmere main picture, last ", "Quillmere picture latency: ", "Quillmere link, last ",
                           "Quillmere lag, last "})
    out.picture_report += last_line(log, head) + "\n";
  // How often its picture level changed over the whole run (the steady
  // load of the stamp screen should settle on one).
  {
    std::size_t changes = 0;
    std::string which;
    for (std::size_t at = log.find("Quillmere pace: picture level "); at != std::string::npos;
         at = log.find("Quillmere pace: picture level ", at + 1)) {
      ++changes;
      which += "  " + log.substr(at, log.find('\n', at) - at) + "\n";
    }
    out.picture_report += "picture level changes: " + std::to_string(changes) + " in the run\n" + which;
  }
  // Its own rate over the frames it sent in the report's period.
  std::string main = last_line(log, "Quillmere main picture, last ");
  out.encoder_kbits = number_before(main, " kbit/s");
  if (double sent = number_after(main, ", sent "); sent > 0) out.encoder_frame_bytes = out.encoder_kbits * 1000 / 8 / sent;
  conn->send_json({{"type", "release"}, {"viewer", "v1"}});
  browser.stop();
  return out;
}

// openh264enc's complexity: the host's own (medium) unless told.
std::string g_gst_complexity = "medium";

// picture: the size to scale the screen to before the encoder (the host's).
Figures measure_gstreamer(Size size, Size picture, std::chrono::seconds seconds, int kbits, std::string row) {
  Figures out;
  if (picture.w <= 0 || picture.h <= 0) picture = size;
  out.sender = "GStreamer (ximagesrc" +
               std::string(picture == size ? "" : ", videoscale bilinear to " + picture.text()) + ", openh264enc " +
               std::to_string(kbits) + " kbit/s " + g_gst_complexity + " complexity, webrtcbin)";
  out.row = std::move(row);
  out.screen = size;
  // ximagesrc's streaming thread, which also runs the videoscale before the
  // queue: the same copy and scale as the host's copy thread.
  out.copy_threads = {"src:src"};
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    return out;
  };
  Stage stage;
  if (auto why = stage.start("quillmere-g2g-gst-", size); !why.empty()) return fail(why);
  const fs::path& dir = stage.dir;
  LineChild gst;
  if (!gst.start({"/usr/bin/python3", kSource + "/bench/g2g_gst.py", "v1", "30", std::to_string(kbits),
                  g_gst_complexity, picture.text()},
                 dir / "gst.log"))
    return fail("the GStreamer sender did not start");
  qm_test::TestSite::Options plain;
  plain.tls = false;
  qm_test::TestSite pages(plain);
  qm_test::ViewerSite viewer(pages,
                             qm_test::ViewerSite::Relay{[&gst](std::string t) { gst.send(std::move(t)); },
                                                        [&gst](std::chrono::milliseconds w) { return gst.next(w); },
                                                        [&gst] { return gst.closed(); }},
                             "v1");
  qm_test::Chromium browser;
  if (auto started = browser.start(dir / "chromium", viewer.page_url()); !started) return fail(started.error().text);
  if (!first_picture(viewer)) return fail("no picture\n" + qm_e2e::read_file(dir / "gst.log"));
  auto installed = browser.evaluate(reader(size.w));
  if (!installed || *installed != true) return fail("the stamp reader did not start");
  pid_t xvfb = stage.screen.xvfb.pid(), sender = gst.pid();
  CpuOf beside = {{"Xvfb", [xvfb] { return std::optional<pid_t>(xvfb); }}};
  // What the encoder made over the same span as the other figures.
  take_figures(
      browser, seconds, [sender] { return std::optional<pid_t>(sender); }, beside, out,
      [&gst] { gst.send(R"({"type":"count_start"})"); }, [&gst] { gst.send(R"({"type":"count_end"})"); });
  std::string line;
  for (int i = 0; i < 20 && (line = last_line(qm_e2e::read_file(dir / "gst.log"), "GStreamer encoded: ")).empty(); ++i)
    std::this_thread::sleep_for(100ms);
  if (auto path = kept_path(out, ".log")) std::ofstream(*path) << qm_e2e::read_file(dir / "gst.log");
  out.picture_report = line;
  out.encoder_frame_bytes = number_before(line, " bytes a frame");
  out.encoder_kbits = number_before(line, " kbit/s");
  if (line.empty() && out.error.empty()) out.error = "GStreamer gave no count of what it encoded";
  browser.stop();
  return out;
}

void print(const Figures& f) {
  std::printf("%s [%s], %s screen", f.sender.c_str(), f.row.c_str(), f.screen.text().c_str());
  if (f.picture.w > 0) std::printf(", %s picture", f.picture.text().c_str());
  std::printf(", 30 fps asked:\n");
  if (!f.error.empty()) {
    std::printf("  failed: %s\n", f.error.c_str());
    return;
  }
  std::printf("  load average %s at the start, %s at the end\n", f.load0.c_str(), f.load1.c_str());
  // The sizes the viewer was shown over the span, and where it was cut.
  std::printf("  picture size changes in the span: %d", f.cut.changes);
  if (f.cut.left_out > 0) std::printf(" (%.1f s left out at them)", f.cut.left_out);
  std::printf("; shown:");
  for (auto& a : f.sizes) {
    std::printf(" %s %.1f s", a.size.text().c_str(), a.seconds);
    if (a.pieces > 1) std::printf(" in %d pieces", a.pieces);
    if (a.short_pieces)
      std::printf(" (and %.1f s in %d piece%s too short to count)", a.short_seconds, a.short_pieces,
                  a.short_pieces > 1 ? "s" : "");
    std::printf(";");
  }
  std::printf(" of %.1f s\n", f.span);
  if (!f.not_steady.empty()) {
    std::printf("  no figures: %s\n", f.not_steady.c_str());
    return;
  }
  std::printf("  the figures below: %s, over its %.1f s\n", f.picture.text().c_str(), f.seconds_at);
  std::printf("  glass to glass p50 %.1f ms, p95 %.1f ms, p95-p50 %.1f ms (%zu stamps read, %zu frames unread)\n",
              f.p50, f.p95, f.p95 - f.p50, f.frames, f.unread);
  std::printf("  frames shown %.1f/s", f.fps);
  if (f.encoded_fps > 0) std::printf(", received %.1f/s", f.encoded_fps);
  if (f.frame_bytes > 0) std::printf("; received %.0f bytes a frame, %.0f kbit/s", f.frame_bytes, f.kbits);
  if (f.encoder_frame_bytes > 0)
    std::printf("; the sender's own count: %.0f bytes a frame, %.0f kbit/s", f.encoder_frame_bytes, f.encoder_kbits);
  std::printf("\n");
  if (f.cpu_read) {
    const auto& c = f.cpu;
    std::string names;
    for (auto& n : f.copy_threads) names += (names.empty() ? "" : " or ") + n;
    std::printf("  CPU s/s of the sender's process: %.2f; its copy thread (%s): %.2f; without it: %.2f", c.total,
                names.c_str(), c.copy, c.without_copy());
    if (f.encoded_fps > 0) std::printf("; work after the copy %.1f ms CPU a frame", c.without_copy() / f.encoded_fps * 1000);
    std::printf("\n");
    if (c.copy_threads() != 1) std::printf("  (%d copy threads seen)\n", c.copy_threads());
    if (c.copy_threads_lost) std::printf("  (%d copy threads ended within the span)\n", c.copy_threads_lost);
    // The threads counted, busiest first (those of under 0.01 s/s together).
    auto threads = c.threads;
    std::sort(threads.begin(), threads.end(), [](auto& a, auto& b) { return a.per_second > b.per_second; });
    std::printf("  threads:");
    double rest = 0;
    int rest_n = 0;
    for (auto& t : threads) {
      if (t.per_second < 0.01 && !t.copy) {
        rest += t.per_second;
        ++rest_n;
        continue;
      }
      std::printf(" %s[%d]%s %.2f", t.name.c_str(), t.tid, t.copy ? " (copy)" : "", t.per_second);
    }
    std::printf("; %d others %.2f\n", rest_n, rest);
  }
  if (!f.beside.empty()) {
    std::printf("  beside it, CPU s/s:");
    for (auto& [name, s] : f.beside) std::printf(" %s %.2f", name.c_str(), s);
    std::printf("\n");
  }
  std::istringstream lines(f.picture_report);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) std::printf("  %s\n", l.c_str());
}

// The host's row against GStreamer's, as ratios (host / GStreamer), when the
// two compare at all.
void print_ratio(Figures h, Figures g) {
  std::printf("host / GStreamer at the %s screen: ", h.screen.text().c_str());
  if (!h.error.empty() || !g.error.empty()) {
    std::printf("not comparable: a row failed\n");
    return;
  }
  if (auto why = settle_at(g)) {
    std::printf("not comparable: GStreamer's row: %s\n", why->c_str());
    return;
  }
  if (auto why = settle_at(h, g.picture)) {
    std::printf("not comparable: the host's row: %s\n", why->c_str());
    return;
  }
  if (auto why = g2g::not_comparable(h.picture, h.frame_bytes, g.picture, g.frame_bytes)) {
    std::printf("not comparable: %s\n", why->c_str());
    return;
  }
  auto r = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("both %s (the host's %.1f s at it against GStreamer's %.1f s), %.0f / %.0f bytes a frame (%.2fx)\n",
              h.picture.text().c_str(), h.seconds_at, g.seconds_at, h.frame_bytes, g.frame_bytes,
              r(h.frame_bytes, g.frame_bytes));
  std::printf("  p50 %.2fx, p95-p50 %.2fx, frames shown %.2fx", r(h.p50, g.p50), r(h.p95 - h.p50, g.p95 - g.p50),
              r(h.fps, g.fps));
  if (h.cpu_read && g.cpu_read) {
    std::printf(", CPU %.2fx, CPU without the copy %.2fx", r(h.cpu.total, g.cpu.total),
                r(h.cpu.without_copy(), g.cpu.without_copy()));
    if (h.encoded_fps > 0 && g.encoded_fps > 0)
      std::printf(", work after the copy a frame %.2fx",
                  r(h.cpu.without_copy() / h.encoded_fps, g.cpu.without_copy() / g.encoded_fps));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds seconds{15};
  std::vector<Size> sizes;
  bool host = true, gstreamer = true;
  int gst_kbits = 4500, host_kbits = 0, holds = 3;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "g2g: %s wants a value\n", a.c_str());
      return 2;
    }
    if (a == "--sender") {
      std::string v = argv[i + 1];
      if (v == "host" || v == "gstreamer" || v == "both") {
        host = v != "gstreamer";
        gstreamer = v != "host";
      } else {
        std::fprintf(stderr, "g2g: --sender is host, gstreamer or both\n");
        return 2;
      }
      continue;
    }
    if (a == "--gst-kbits" || a == "--host-kbits") {
      int k = std::atoi(argv[i + 1]);
      if (k < 100 || k > 100'000) {
        std::fprintf(stderr, "g2g: %s is 100 to 100000\n", a.c_str());
        return 2;
      }
      (a == "--gst-kbits" ? gst_kbits : host_kbits) = k;
    } else if (a == "--gst-complexity") {
      g_gst_complexity = argv[i + 1];
      if (g_gst_complexity != "low" && g_gst_complexity != "medium" && g_gst_complexity != "high") {
        std::fprintf(stderr, "g2g: --gst-complexity is low, medium or high\n");
        return 2;
      }
    } else if (a == "--hold-level") {
      std::string v = argv[i + 1];
      if (v != "yes" && v != "no") {
        std::fprintf(stderr, "g2g: --hold-level is yes or no\n");
        return 2;
      }
      g_hold_level = v == "yes";
    } else if (a == "--holds") {
      holds = std::atoi(argv[i + 1]);
      if (holds < 0 || holds > 9) {
        std::fprintf(stderr, "g2g: --holds is 0 to 9\n");
        return 2;
      }
    } else if (a == "--seconds") {
      seconds = std::chrono::seconds(std::max(1, std::atoi(argv[i + 1])));
    } else if (a == "--size") {
      Size s;
      if (std::sscanf(argv[i + 1], "%dx%d", &s.w, &s.h) == 2 && s.w >= 640 && s.h >= 480) sizes.push_back(s);
    } else {
      std::fprintf(stderr, "g2g: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (sizes.empty()) sizes = {{1920, 1080}, {1280, 720}};
  if (auto why = qm_test::chromium_missing(); !why.empty()) {
    std::fprintf(stderr, "g2g: %s\n", why.c_str());
    return 1;
  }
  if (auto why = qm_test::enter_test_network(); !why.empty()) {
    std::fprintf(stderr, "g2g: %s\n", why.c_str());
    return 1;
  }
  int status = 0;
  auto shown = [&](const Figures& f) {
    print(f);
    std::fflush(stdout);
    if (!f.error.empty()) status = 1;
    return f;
  };
  for (auto s : sizes) {
    Figures h, g;
    if (host) h = shown(measure_host(s, seconds, host_kbits, "host"));
    // GStreamer at the picture size the host sent (its level's, which at a
    // large screen is smaller than the screen).
    Size picture = h.error.empty() && h.picture.w > 0 ? h.picture : s;
    if (gstreamer) g = shown(measure_gstreamer(s, picture, seconds, gst_kbits, "gstreamer"));
    if (!host || !gstreamer) continue;
    // The host held to GStreamer's bytes a frame: from the rate that gave its
    // own bytes a frame, corrected after each run that missed.
    // The host's level may change its picture size between runs (a loaded
    // machine steps it down): GStreamer then runs once more at the size the
    // held host sent.
    Figures held = h;
    int gst_runs = 1;
    for (int i = 1; i <= holds && g.error.empty() && g.frame_bytes > 0; ++i) {
      if (held.error.empty() && held.picture.w > 0 && !(held.picture == g.picture) && gst_runs < 2) {
        std::printf("(GStreamer again at the host's %s picture)\n", held.picture.text().c_str());
        g = shown(measure_gstreamer(s, held.picture, seconds, gst_kbits, "gstreamer-" + std::to_string(++gst_runs)));
        if (!g.error.empty() || g.frame_bytes <= 0) break;
      }
      if (held.error.empty()) {
        Figures at = held;
        if (!settle_at(at, g.picture) && !g2g::not_comparable(at.picture, at.frame_bytes, g.picture, g.frame_bytes))
          break;
        // Held from its figures at GStreamer's size when it kept that long enough.
        if (at.not_steady.empty()) held = at;
      }
      int from = held.held_kbits > 0 ? held.held_kbits : static_cast<int>(held.kbits + 0.5);
      if (!held.error.empty() || held.frame_bytes <= 0 || from < 100) {
        std::printf("(the host could not be held: no rate of its own was measured%s)\n",
                    held.not_steady.empty() ? "" : (": " + held.not_steady).c_str());
        break;
      }
      int k = g2g::next_hold_kbits(from, held.frame_bytes, g.frame_bytes);
      std::printf("(the host held at %d kbit/s for GStreamer's %.0f bytes a frame)\n", k, g.frame_bytes);
      held = shown(measure_host(s, seconds, k, "host-held-" + std::to_string(i)));
    }
    print_ratio(held, g);
    std::fflush(stdout);
  }
  return status;
}
