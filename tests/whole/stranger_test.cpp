// What a stranger on the network can do to a viewer session, tried against
// the whole host with headless Chromium as the viewer: datagrams forged with
// the viewer's own address as their source while DTLS starts, and floods of
// datagrams of every size at the host's media ports. The session must come
// up, stay up and answer. The Windows build runs under wine, the Linux build
// natively; everything runs in a network namespace the test makes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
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

struct Endpoint {
  std::uint32_t addr = 0;  // network order
  std::uint16_t port = 0;  // host order
  auto operator<=>(const Endpoint&) const = default;
  std::string text() const {
    in_addr a{addr};
    return std::string(inet_ntoa(a)) + ":" + std::to_string(port);
  }
};

// The host's own UDP candidates, from what it sent the viewer.
std::vector<Endpoint> host_candidates(const qm_test::ViewerSite& viewer) {
  std::set<Endpoint> out;
  static const std::regex cand(R"((\d+\.\d+\.\d+\.\d+) (\d+) typ host)");
  for (auto& t : viewer.host_texts()) {
    for (std::sregex_iterator it(t.begin(), t.end(), cand), end; it != end; ++it) {
      Endpoint e;
      if (inet_pton(AF_INET, (*it)[1].str().c_str(), &e.addr) != 1) continue;
      e.port = static_cast<std::uint16_t>(std::stoi((*it)[2].str()));
      out.insert(e);
    }
  }
  return {out.begin(), out.end()};
}

bool is_stun(const std::uint8_t* p, std::size_t n) {
  return n >= 20 && (p[0] & 0xc0) == 0 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xa4 && p[7] == 0x42;
}
bool is_client_hello(const std::uint8_t* p, std::size_t n) {
  return n > 13 && p[0] == 22 && p[1] == 0xfe && p[3] == 0 && p[4] == 0 && p[13] == 1;
}
bool is_server_hello(const std::uint8_t* p, std::size_t n) {
  return n > 13 && p[0] == 22 && p[1] == 0xfe && p[3] == 0 && p[4] == 0 && p[13] == 2;
}

// One record of epoch 1, as nobody without the keys can make a valid one:
// its body has room for an AEAD tag but not for the nonce before it.
std::vector<std::uint8_t> forged_record(std::uint8_t type, std::size_t body, std::mt19937& rng) {
  std::vector<std::uint8_t> r = {type, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00,
                                 static_cast<std::uint8_t>(body)};
  for (std::size_t i = 0; i < body; ++i) r.push_back(static_cast<std::uint8_t>(rng()));
  return r;
}

// A plaintext record (epoch 0) with the given body.
std::vector<std::uint8_t> plain_record(std::uint8_t type, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> r = {type, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0x07, static_cast<std::uint8_t>(body.size() >> 8),
                                 static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A handshake fragment header: type, message length, sequence number,
// fragment offset and length; then `body` bytes.
std::vector<std::uint8_t> fragment(std::uint8_t type, std::uint32_t mlen, std::uint16_t seq, std::uint32_t off,
                                   std::uint32_t flen, std::size_t body) {
  std::vector<std::uint8_t> f = {type,
                                 static_cast<std::uint8_t>(mlen >> 16), static_cast<std::uint8_t>(mlen >> 8), static_cast<std::uint8_t>(mlen),
                                 static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(off >> 16), static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off),
                                 static_cast<std::uint8_t>(flen >> 16), static_cast<std::uint8_t>(flen >> 8), static_cast<std::uint8_t>(flen)};
  for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<std::uint8_t>(0x5d * i + 3));
  return f;
}

struct ForgedRecord {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

// What a stranger may send "from" the viewer right after the host's hello:
// none of it can be genuine at that point.
std::vector<ForgedRecord> forged_records() {
  std::mt19937 rng(40);
  std::vector<std::uint8_t> random20(20);
  for (auto& b : random20) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> cookie_request = fragment(3, 19, 0, 0, 19, 0);
  for (std::uint8_t b : {0xfe, 0xfd, 16}) cookie_request.push_back(b);
  for (int i = 0; i < 16; ++i) cookie_request.push_back(static_cast<std::uint8_t>(rng()));
  std::vector<std::uint8_t> app = {0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 30};
  for (int i = 0; i < 30; ++i) app.push_back(static_cast<std::uint8_t>(rng()));
  return {
      {"warning alert close_notify, epoch 0", plain_record(21, {1, 0})},
      {"fatal alert handshake_failure, epoch 0", plain_record(21, {2, 40})},
      {"handshake of 20 random bytes, epoch 0", plain_record(22, random20)},
      {"application data, epoch 0", app},
      {"fragment past its message length, epoch 0", plain_record(22, fragment(2, 10, 0, 8, 8, 8))},
      {"fragment longer than its record, epoch 0", plain_record(22, fragment(2, 100, 0, 0, 100, 20))},
      {"cookie request, epoch 0", plain_record(22, cookie_request)},
      {"handshake of 20 random bytes, epoch 1", forged_record(0x16, 20, rng)},
      {"alert of 18 bytes, epoch 1", forged_record(0x15, 18, rng)},
  };
}

// Watches every UDP datagram sent in the namespace (all of it goes over its
// loopback, where a socket for IPv4 sees each once, as it arrives) and sends datagrams with any source address through a raw
// socket, as someone on the path could.
class Forger {
 public:
  // Forged packets carry this TTL, so that a cut of the viewer's own
  // packets can let them through.
  static constexpr int kForgedTtl = 37;
  // after_hello: one record right after the host's DTLS hello.
  // burst_at_checks: records of epoch 1 for 3 ms from the first check.
  // learn: notes which viewer address sends the host DTLS records.
  // stream: 5 protected-looking records a second "from" that address.
  // after_server_hello: one record right after the host's DTLS server
  // hello (the host as the DTLS server).
  enum class Mode { off, after_hello, burst_at_checks, learn, stream, after_server_hello };

  // From now until `gap` after the forged record went out, drops the
  // viewer's handshake datagrams at epoch 0 that open with a message of
  // `first_type`, so that the forged record comes before the genuine one,
  // as it does whenever the genuine one is lost.
  std::string hold_back(std::uint8_t first_type, std::chrono::milliseconds gap) {
    lift();
    std::string cmd = "nft add table ip qmhold && nft add chain ip qmhold in '{ type filter hook input priority 0; }' && "
                      "nft add rule ip qmhold in ip ttl != " + std::to_string(kForgedTtl) +
                      " @th,64,8 22 @th,88,16 0 @th,168,8 " + std::to_string(first_type) + " drop";
    if (std::system(cmd.c_str()) != 0) return "nft could not hold the viewer's handshake back";
    std::lock_guard lk(mu_);
    hold_ = gap;
    holding_ = true;
    return {};
  }

  ~Forger() { stop(); }
  std::string start() {
    watch_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (watch_ < 0) return "no packet socket: " + std::string(std::strerror(errno));
    raw_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw_ < 0) return "no raw socket: " + std::string(std::strerror(errno));
    thread_ = std::thread([this] { loop(); });
    return {};
  }
  void stop() {
    lift();
    if (thread_.joinable()) {
      quit_ = true;
      thread_.join();
    }
    if (watch_ >= 0) close(watch_);
    if (raw_ >= 0) close(raw_);
    watch_ = raw_ = -1;
  }
  // The host's candidates are read from what it sent `viewer`, which must
  // outlive the next arm().
  void arm(Mode m, const qm_test::ViewerSite* viewer = nullptr, std::vector<std::uint8_t> record = {}) {
    std::lock_guard lk(mu_);
    if (m != Mode::stream) make_ = nullptr;
    mode_ = m;
    viewer_ = viewer;
    record_ = std::move(record);
    fired_ = false;
    sent_ = 0;
    hello_seen_ = false;
    if (m != Mode::stream) {
      learned_.reset();
      heard_.clear();
    }
    if (m == Mode::off) lift_at_ = std::chrono::steady_clock::now();
  }
  // What the viewer last sent the host on the pair, seen while learning.
  struct Heard {
    std::vector<std::uint8_t> request, success;  // its Binding checks and answers
  };
  using Maker = std::function<std::vector<std::uint8_t>(std::mt19937&, int, const Heard&)>;
  // Streams what `make` gives (from a seed and a running count) in place of
  // protected-looking records.
  void arm_stream(const qm_test::ViewerSite* viewer, Maker make) {
    arm(Mode::stream, viewer);
    std::lock_guard lk(mu_);
    make_ = std::move(make);
  }
  // The viewer and host endpoints of the pair that carries DTLS, once seen.
  std::optional<std::pair<Endpoint, Endpoint>> learned() const {
    std::lock_guard lk(mu_);
    return learned_;
  }
  int sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  bool hello_seen() const {
    std::lock_guard lk(mu_);
    return hello_seen_;
  }

  void send(const Endpoint& from, const Endpoint& to, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> pkt(28 + payload.size(), 0);
    pkt[0] = 0x45;
    pkt[8] = kForgedTtl;
    pkt[9] = IPPROTO_UDP;
    std::uint16_t total = htons(static_cast<std::uint16_t>(pkt.size()));
    std::memcpy(&pkt[2], &total, 2);
    std::memcpy(&pkt[12], &from.addr, 4);
    std::memcpy(&pkt[16], &to.addr, 4);
    std::uint16_t sp = htons(from.port), dp = htons(to.port), ul = htons(static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(&pkt[20], &sp, 2);
    std::memcpy(&pkt[22], &dp, 2);
    std::memcpy(&pkt[24], &ul, 2);  // a zero checksum: none, which IPv4 allows
    std::memcpy(&pkt[28], payload.data(), payload.size());
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = to.addr;
    if (sendto(raw_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) > 0) {
      std::lock_guard lk(mu_);
      ++sent_;
    }
  }

 private:
  void loop() {
    std::mt19937 rng(20261227);
    std::vector<std::uint8_t> buf(70000);
    std::set<std::pair<Endpoint, Endpoint>> burst_pairs;  // viewer, host
    std::optional<std::chrono::steady_clock::time_point> burst_until;
    bool burst_sent = false;  // the burst under way has sent its first round
    std::vector<Endpoint> hosts;
    int turn = 0;
    auto next_stream = std::chrono::steady_clock::now();
    while (!quit_) {
      bool bursting = burst_until && std::chrono::steady_clock::now() < *burst_until;
      pollfd p{watch_, POLLIN, 0};
      if (poll(&p, 1, bursting ? 0 : 20) > 0) {
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(watch_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 28 && from.sll_pkttype == PACKET_HOST && (buf[0] >> 4) == 4 && buf[9] == IPPROTO_UDP) {
          std::size_t ihl = (buf[0] & 15) * 4u;
          if (static_cast<std::size_t>(n) >= ihl + 8) {
            Endpoint s, d;
            std::memcpy(&s.addr, &buf[12], 4);
            std::memcpy(&d.addr, &buf[16], 4);
            s.port = static_cast<std::uint16_t>(buf[ihl] << 8 | buf[ihl + 1]);
            d.port = static_cast<std::uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
            const std::uint8_t* pl = &buf[ihl + 8];
            std::size_t pn = static_cast<std::size_t>(n) - ihl - 8;
            Mode mode;
            bool fired;
            {
              std::lock_guard lk(mu_);
              mode = mode_;
              fired = fired_;
              if (is_client_hello(pl, pn)) hello_seen_ = true;
            }
            const bool trigger = mode == Mode::after_hello ? is_client_hello(pl, pn)
                                 : mode == Mode::after_server_hello ? is_server_hello(pl, pn)
                                                                    : false;
            if (trigger && !fired) {
              // The host's hello goes to the viewer (the host's client hello
              // when it is the DTLS client, its server hello when it is the
              // server), and the forged record comes back "from" the viewer.
              {
                std::lock_guard lk(mu_);
                fired_ = true;
                if (holding_) lift_at_ = std::chrono::steady_clock::now() + hold_;
              }
              std::vector<std::uint8_t> rec;
              {
                std::lock_guard lk(mu_);
                rec = record_;
              }
              send(d, s, rec.empty() ? forged_record(0x16, 20, rng) : rec);
            } else if (mode == Mode::learn && is_stun(pl, pn) && pl[1] == 0x01 && pl[0] <= 1) {
              std::lock_guard lk(mu_);
              // By pair: which one carries DTLS may be known only later.
              auto& h = heard_[{s, d}];
              if (pl[0] == 0x00) h.request.assign(pl, pl + pn);
              else h.success.assign(pl, pl + pn);
            } else if (mode == Mode::learn && pn > 13 && pl[0] >= 20 && pl[0] <= 63 && pl[1] == 0xfe) {
              std::lock_guard lk(mu_);
              if (hosts.empty() || !learned_) hosts = viewer_ ? host_candidates(*viewer_) : std::vector<Endpoint>{};
              auto is_host = [&](const Endpoint& e) { return std::find(hosts.begin(), hosts.end(), e) != hosts.end(); };
              if (is_host(d) && !is_host(s)) learned_ = std::pair{s, d};
            } else if (mode == Mode::burst_at_checks && is_stun(pl, pn) && (!fired || bursting)) {
              std::lock_guard lk(mu_);  // the viewer stays while armed
              // Reading the candidates takes longer than the burst lasts.
              if (!bursting) hosts = viewer_ ? host_candidates(*viewer_) : std::vector<Endpoint>{};
              auto is_host = [&](const Endpoint& e) { return std::find(hosts.begin(), hosts.end(), e) != hosts.end(); };
              if (is_host(d) && !is_host(s)) burst_pairs.insert({s, d});
              else if (is_host(s) && !is_host(d)) burst_pairs.insert({d, s});
              if (!burst_pairs.empty() && !fired) {
                fired_ = true;
                burst_until = std::chrono::steady_clock::now() + 3ms;
                burst_sent = false;
              }
            }
          }
        }
      }
      {
        std::unique_lock lk(mu_);
        if (holding_ && lift_at_ && std::chrono::steady_clock::now() >= *lift_at_) {
          lk.unlock();
          lift();
        }
      }
      if (Mode m = mode(); m == Mode::stream && std::chrono::steady_clock::now() >= next_stream) {
        next_stream = std::chrono::steady_clock::now() + 200ms;
        std::optional<std::pair<Endpoint, Endpoint>> pair = learned();
        Maker make;
        {
          std::lock_guard lk(mu_);
          make = make_;
        }
        if (pair && make) {
          Heard heard;
          {
            std::lock_guard lk(mu_);
            if (auto it = heard_.find(*pair); it != heard_.end()) heard = it->second;
          }
          if (auto d = make(rng, turn++, heard); !d.empty()) send(pair->first, pair->second, d);
        } else if (pair) {
          // 43 bytes: a record of epoch 1 with room for any cipher's nonce
          // and tag, which nobody without the keys can make genuine.
          std::vector<std::uint8_t> r = {0x17, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0x01, static_cast<std::uint8_t>(turn++), 0, 30};
          for (int i = 0; i < 30; ++i) r.push_back(static_cast<std::uint8_t>(rng()));
          send(pair->first, pair->second, r);
        }
      }
      // The first round goes out however late this thread got back to it:
      // on a loaded machine the 3 ms had once passed before it ran again,
      // and the burst forged nothing.
      if (burst_until && (std::chrono::steady_clock::now() < *burst_until || !burst_sent)) {
        for (auto& [v, h] : burst_pairs) {
          std::uint8_t type = turn % 2 ? 0x15 : 0x16;
          send(v, h, forged_record(type, 16 + turn % 8, rng));
          ++turn;
        }
        burst_sent = true;
      } else if (burst_until) {
        burst_until.reset();
        burst_pairs.clear();
      }
    }
  }

  Mode mode() const {
    std::lock_guard lk(mu_);
    return mode_;
  }
  void lift() {
    {
      std::lock_guard lk(mu_);
      if (!holding_) return;
      holding_ = false;
      lift_at_.reset();
    }
    (void)std::system("nft delete table ip qmhold");
  }
  std::chrono::milliseconds hold_{0};
  bool holding_ = false;
  std::optional<std::chrono::steady_clock::time_point> lift_at_;

  const qm_test::ViewerSite* viewer_ = nullptr;
  std::vector<std::uint8_t> record_;
  Maker make_;
  std::map<std::pair<Endpoint, Endpoint>, Heard> heard_;
  std::optional<std::pair<Endpoint, Endpoint>> learned_;
  int watch_ = -1, raw_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  mutable std::mutex mu_;
  Mode mode_ = Mode::off;
  bool fired_ = false, hello_seen_ = false;
  int sent_ = 0;
};

struct Target {
  bool windows = false;
  std::string host;
};

std::string skip_reason(const Target& t) {
  if (auto why = qm_test::chromium_missing(); !why.empty()) return why;
  if (access(t.host.c_str(), R_OK) != 0) return t.host + " is not built";
  if (kOpenH264.empty() || access(kOpenH264.c_str(), R_OK) != 0) return "no test OpenH264 library (scripts/cross-deps.sh)";
  if (t.windows) {
    if (std::system("command -v Xvfb >/dev/null") != 0) return "no Xvfb";
    if (access("/usr/lib/wine/wine64", X_OK) != 0) return "no wine64";
  }
  return {};
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The host running, signed in to the test website, with its link up.
struct Host {
  Target t;
  fs::path dir;
  std::unique_ptr<qm_e2e::Website> web;
  qm_e2e::Screen screen;
  qm_e2e::Child child;
  std::string prefix;
  std::shared_ptr<qm_test::AgentConn> link;

  std::string log() const { return qm_e2e::host_log(dir); }

  void start() {
    // A failed test leaves its folder behind: the next test of this process
    // must not take it over.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = fs::temp_directory_path() / ("quillmere-stranger-" + std::to_string(getpid()) + "-" + test);
    fs::create_directories(dir / "appdata");
    web = std::make_unique<qm_e2e::Website>(dir);
    const fs::path program = qm_e2e::place_program(t.host, dir);
    std::vector<std::string> env = web->host_env();
    if (t.windows) {
      ASSERT_TRUE(screen.start(dir, 1280, 800));
      // A prefix for each test (scripts/test.sh makes them beforehand):
      // tests run side by side, and each ends its prefix's wine server at
      // its start and its end.
      prefix = qm_e2e::wine_prefix(test.starts_with("ForgedHandshake")   ? "-stranger-messages"
                                   : test.starts_with("ForgedRecords")     ? "-stranger-forged"
                                   : test.starts_with("ForgedDatagrams") ? "-stranger-cut"
                                   : test.starts_with("ForgedAnswers")   ? "-stranger-cut-answers"
                                   : test.starts_with("ForgedMedia")     ? "-stranger-cut-media"
                                                                         : "-stranger-flood");
      setenv("QM_WINEPREFIX", prefix.c_str(), 1);
      qm_e2e::end_wine_server(prefix);
      // The prefix is made by the first program it runs.
      (void)std::system((kSource + "/scripts/wine-run cmd /c exit >/dev/null 2>&1").c_str());
      const fs::path profile = qm_e2e::wine_profile(prefix);
      ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, profile / "AppData" / "Local"));
      ASSERT_TRUE(child.start({kSource + "/scripts/wine-run", program.string()}, dir / "host.log", env));
    } else {
      ASSERT_TRUE(qm_e2e::install_openh264(kOpenH264, dir / "appdata"));
      env.push_back("LOCALAPPDATA=" + (dir / "appdata").string());
      ASSERT_TRUE(child.start({program.string()}, dir / "host.log", env));
    }
    const std::string why = qm_e2e::sign_in();
    ASSERT_TRUE(why.empty()) << why << "\nhost:\n" << log();
    link = web->agents.next_conn(60s);
    ASSERT_TRUE(link) << "the host did not connect to the website\n" << log();
    ASSERT_TRUE(link->next_of_type("hello", 30s).is_object()) << log();
  }

  void stop() {
    child.stop();
    if (t.windows) qm_e2e::end_wine_server(prefix);
    screen.xvfb.stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
  }
};

// One viewer session: it must connect, stay connected and answer pings.
// `during` runs once the session is connected; `forger` is armed before
// the viewer starts. Empty when all went well, else what went wrong.
std::string one_session(Host& h, int n, Forger& forger, Forger::Mode mode, const std::function<void(qm_test::ViewerSite&)>& during,
                        int& forged, std::vector<std::uint8_t> record = {}, const std::string& query = {}) {
  const std::string viewer_id = "v" + std::to_string(n);
  const std::size_t ended_before = count_of(h.log(), "Quillmere process after a viewer session");
  const std::size_t failed_before = count_of(h.log(), "DTLS failed");
  h.link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
  auto armed = h.link->next_of_type("armed", 30s);
  if (!armed.is_object()) return "not armed";
  std::string fault;
  {
    qm_test::ViewerSite viewer(*h.web->pages, h.link, viewer_id);
    forger.arm(mode, &viewer, std::move(record));
    struct Disarm {
      Forger& f;
      ~Disarm() { f.arm(Forger::Mode::off); }
    } disarm{forger};
    qm_test::Chromium browser;
    auto started = browser.start(h.dir / ("chromium-" + viewer_id), viewer.page_url(query));
    if (!started) return started.error().text;
    auto states = [&] {
      std::vector<std::string> s;
      for (auto& j : viewer.reports())
        if (j.contains("state") && j["state"].is_string() && (s.empty() || s.back() != j["state"].get<std::string>()))
          s.push_back(j["state"].get<std::string>());
      return s;
    };
    auto state_text = [&] {
      std::string all;
      for (auto& s : states()) all += s + " ";
      return all;
    };
    auto bad = [&] {
      for (auto& s : states())
        if (s == "failed" || s == "disconnected" || s == "closed") return true;
      return false;
    };
    auto ping = [&](int k) {
      std::string text = R"({"t":"ping","n":)" + std::to_string(k) + "}";
      bool sent = wait_until(
          [&] {
            auto r = browser.evaluate("window.qm_dc && window.qm_dc.readyState === 'open' ? (window.qm_dc.send(" +
                                      json(text).dump() + "), true) : false");
            return r && *r == true;
          },
          10s, 200ms);
      if (!sent) return false;
      return wait_until(
          [&] {
            auto r = browser.evaluate("window.hostTexts.some((t) => { try { const m = JSON.parse(t); return m.t === 'pong' && m.n === " +
                                      std::to_string(k) + "; } catch (e) { return false; } })");
            return r && *r == true;
          },
          10s, 200ms);
    };
    bool connected = wait_until(
        [&] {
          auto s = states();
          return bad() || std::find(s.begin(), s.end(), "connected") != s.end();
        },
        60s, 100ms);
    if (!connected || bad()) {
      fault = "the viewer's states: " + state_text();
    } else {
      if (during) during(viewer);
      // It stays up: no change of state for a while, and pings are answered.
      for (int k = 1; k <= 3 && fault.empty(); ++k) {
        if (!ping(100 * n + k)) fault = "ping " + std::to_string(k) + " was not answered";
        std::this_thread::sleep_for(1s);
      }
      if (fault.empty() && bad()) fault = "the viewer's states: " + state_text();
      if (fault.empty() && !h.child.running()) fault = "the host ended";
    }
    forged = forger.sent();
    browser.stop();
  }
  if (count_of(h.log(), "DTLS failed") != failed_before) fault += " (the host's DTLS failed)";
  if (!fault.empty()) return fault;
  h.link->send_json({{"type", "release"}, {"viewer", viewer_id}});
  if (!wait_until([&] { return count_of(h.log(), "Quillmere process after a viewer session") > ended_before; }, 30s))
    return "the session did not end after its release";
  return {};
}

// Each record of the table once right after the host's hello, each against
// a fresh session; then bursts of protected-looking records from the first
// check, `bursts` times.
void forged_records_while_dtls_starts(const Target& t, int bursts) {
  if (auto why = skip_reason(t); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  // IPv4 only, so that every datagram is one the forger sees and can forge.
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"), 0);
  Host h{t};
  h.start();
  if (::testing::Test::HasFatalFailure()) return h.stop();
  Forger forger;
  ASSERT_EQ(forger.start(), "");
  int n = 0, survived = 0, total = 0;
  auto one = [&](const std::string& name, Forger::Mode mode, std::vector<std::uint8_t> record) {
    int forged = 0;
    ++n;
    ++total;
    std::string fault = one_session(h, n, forger, mode, nullptr, forged, std::move(record));
    std::printf("%s: %d forged datagrams; %s\n", name.c_str(), forged, fault.empty() ? "the session connected and stayed up" : fault.c_str());
    EXPECT_EQ(fault, "") << name << "\nhost:\n" << h.log();
    EXPECT_GT(forged, 0) << name << ": nothing was forged";
    if (fault.empty()) ++survived;
  };
  for (auto& r : forged_records()) {
    one(std::string("right after the host's hello, ") + r.name, Forger::Mode::after_hello, r.bytes);
    if (!h.child.running()) break;
  }
  for (int i = 0; i < bursts && h.child.running(); ++i)
    one("a 3 ms burst from the first check, try " + std::to_string(i + 1), Forger::Mode::burst_at_checks, {});
  std::printf("%d of %d sessions connected and stayed up\n", survived, total);
  forger.stop();
  h.stop();
}

// A message the viewer may send next, "from" the viewer, with record and
// fragment headers that add up around a body no genuine viewer sends, each
// against a fresh session: right after the host's hello while the viewer's
// answer is held back a moment, so that the forged one comes first; in both
// DTLS roles of the host; and a fatal alert followed by four seconds in
// which the viewer's answer does not get through.
struct ForgedMessage {
  std::string name;
  bool host_is_server;
  std::vector<std::uint8_t> record;
  std::chrono::milliseconds hold{300};
};

std::vector<ForgedMessage> forged_messages() {
  std::mt19937 rng(46);
  auto garbage = [&](std::uint8_t type, std::uint16_t seq, std::uint32_t n) {
    auto f = fragment(type, n, seq, 0, n, 0);
    for (std::uint32_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(rng()));
    return plain_record(22, f);
  };
  // A well-formed hello in every other way, with a suite nobody offered.
  std::vector<std::uint8_t> hello = fragment(2, 38, 0, 0, 38, 0);
  for (std::uint8_t b : {0xfe, 0xfd}) hello.push_back(b);
  for (int i = 0; i < 32; ++i) hello.push_back(static_cast<std::uint8_t>(rng()));
  for (std::uint8_t b : {0x00, 0x00, 0x35, 0x00}) hello.push_back(b);
  return {
      {"server hello of garbage", false, garbage(2, 0, 70)},
      {"server hello with a suite the host did not offer", false, plain_record(22, hello)},
      {"cookie request of garbage", false, garbage(3, 0, 19)},
      {"certificate of garbage", false, garbage(11, 1, 400)},
      {"server key exchange of garbage", false, garbage(12, 2, 110)},
      {"certificate request of garbage", false, garbage(13, 3, 30)},
      {"server hello done with a body", false, garbage(14, 4, 6)},
      {"fatal alert, then 4 s without the viewer's answer", false, plain_record(21, {2, 40}), 4000ms},
      {"host as server: certificate of garbage", true, garbage(11, 1, 400)},
      {"host as server: client key exchange of garbage", true, garbage(16, 2, 66)},
      {"host as server: certificate verify of garbage", true, garbage(15, 3, 74)},
  };
}

void forged_handshake_messages(const Target& t) {
  if (auto why = skip_reason(t); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"), 0);
  if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "no nft";
  Host h{t};
  h.start();
  if (::testing::Test::HasFatalFailure()) return h.stop();
  Forger forger;
  ASSERT_EQ(forger.start(), "");
  int n = 0, survived = 0, total = 0;
  for (auto& m : forged_messages()) {
    int forged = 0;
    ++n;
    ++total;
    // The viewer's first answer to the host's hello: its server hello, or
    // its certificate when the host is the server.
    ASSERT_EQ(forger.hold_back(m.host_is_server ? 11 : 2, m.hold), "");
    std::string fault = one_session(h, n, forger, m.host_is_server ? Forger::Mode::after_server_hello : Forger::Mode::after_hello,
                                    nullptr, forged, m.record, m.host_is_server ? "?setup=active" : "");
    std::printf("%s: %d forged datagrams; %s\n", m.name.c_str(), forged, fault.empty() ? "the session connected and stayed up" : fault.c_str());
    EXPECT_EQ(fault, "") << m.name << "\nhost:\n" << h.log();
    EXPECT_GT(forged, 0) << m.name << ": nothing was forged";
    if (fault.empty()) ++survived;
    if (!h.child.running()) break;
  }
  std::printf("%d of %d sessions connected and stayed up\n", survived, total);
  forger.stop();
  h.stop();
}

// Datagrams of random sizes up to the largest UDP can carry, at every port
// the host offered, while the session runs.
void floods_of_datagrams(const Target& t, int sessions, int per_port) {
  if (auto why = skip_reason(t); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  Host h{t};
  h.start();
  if (::testing::Test::HasFatalFailure()) return h.stop();
  Forger idle;  // one_session arms it; it forges nothing here
  ASSERT_EQ(idle.start(), "");
  int survived = 0;
  for (int i = 1; i <= sessions; ++i) {
    int ports = 0, sent = 0;
    auto flood = [&](qm_test::ViewerSite& viewer) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      int big = 1 << 20;
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      std::mt19937 rng(static_cast<unsigned>(i));
      std::vector<std::uint8_t> d(65507);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      for (auto& e : host_candidates(viewer)) {
        ++ports;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = e.addr;
        to.sin_port = htons(e.port);
        for (int k = 0; k < per_port; ++k) {
          std::size_t size = 1 + rng() % d.size();
          if (k % 4 == 0) size = 8193 + rng() % (d.size() - 8193);  // past the host's read buffer
          d[0] = static_cast<std::uint8_t>(rng());
          if (sendto(s, d.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
          if (k % 16 == 15) std::this_thread::sleep_for(2ms);
        }
      }
      close(s);
      std::this_thread::sleep_for(1s);
    };
    int forged = 0;
    std::string fault = one_session(h, i, idle, Forger::Mode::off, flood, forged);
    std::printf("session %d: %d datagrams at %d host ports; %s\n", i, sent, ports, fault.empty() ? "the session stayed up" : fault.c_str());
    EXPECT_EQ(fault, "") << "session " << i << "\nhost:\n" << h.log();
    EXPECT_GT(ports, 0);
    if (fault.empty()) ++survived;
    if (!h.child.running()) break;
  }
  std::printf("%d of %d sessions stayed up through the flood\n", survived, sessions);
  idle.stop();
  h.stop();
}

// Drops every datagram but the forger's, as if the viewer had vanished from
// the network. What went to the candidate ports the host sent is counted
// apart from what went elsewhere but did not come from them (the host's own
// datagrams to the viewer pass the same hook): a pair may run on a port of
// the host's that the viewer learned from a check before the host's text of
// it arrived, and a cut of the sent ports alone once left the viewer's
// packets reaching the host.
struct Cut {
  bool on = false;
  std::string start(const std::vector<Endpoint>& hosts) {
    std::string ports;
    for (auto& e : hosts) ports += (ports.empty() ? "" : ", ") + std::to_string(e.port);
    if (ports.empty()) return "no host candidates to cut";
    const std::string ttl = std::to_string(Forger::kForgedTtl);
    std::string cmd = "nft add table ip qmcut && nft add chain ip qmcut in '{ type filter hook input priority 0; }' && "
                      "nft add rule ip qmcut in udp dport '{ " + ports + " }' ip ttl != " + ttl + " counter drop && "
                      "nft add rule ip qmcut in udp sport != '{ " + ports + " }' ip ttl != " + ttl + " counter drop && "
                      "nft add rule ip qmcut in meta l4proto udp ip ttl != " + ttl + " drop";
    if (std::system(cmd.c_str()) != 0) return "nft could not cut the viewer off";
    on = true;
    return {};
  }
  // "sent ports N, other ports M": the viewer's datagrams dropped so far.
  std::string counts() const {
    FILE* f = popen("nft list chain ip qmcut in 2>/dev/null", "r");
    if (!f) return "no counts";
    std::vector<std::string> n;
    char line[512];
    static const std::regex packets(R"(counter packets (\d+))");
    while (fgets(line, sizeof line, f)) {
      std::cmatch m;
      if (std::regex_search(line, m, packets)) n.push_back(m[1].str());
    }
    pclose(f);
    if (n.size() != 2) return "no counts";
    return "sent ports " + n[0] + ", other ports " + n[1];
  }
  ~Cut() {
    if (on) (void)std::system("nft delete table ip qmcut");
  }
};

// A STUN message of the given type with the given attributes (type, value),
// each padded to four bytes; none of them is made with a password.
std::vector<std::uint8_t> stun_message(std::uint16_t type, const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attrs,
                                       std::mt19937& rng) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(rng()));
  for (auto& [t, v] : attrs) {
    for (std::size_t b : {std::size_t(t >> 8), std::size_t(t & 0xff), v.size() >> 8, v.size() & 0xff}) m.push_back(static_cast<std::uint8_t>(b));
    m.insert(m.end(), v.begin(), v.end());
    while (m.size() % 4) m.push_back(0);
  }
  std::size_t body = m.size() - 20;
  m[2] = static_cast<std::uint8_t>(body >> 8);
  m[3] = static_cast<std::uint8_t>(body);
  return m;
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Which test of its build tries a kind: the three together would outlast
// one test's time.
enum class KindGroup { checks, answers, media };

struct ForgedKind {
  KindGroup group;
  const char* name;
  Forger::Maker make;
};

// Every kind of datagram the host's receive path takes in, as a stranger
// who knows the pair's addresses but none of its passwords or keys can make
// it. None of them may keep a session whose viewer is gone.
std::vector<ForgedKind> forged_kinds() {
  using Attrs = std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>;
  auto text = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  const std::vector<std::uint8_t> controlling = {0, 0, 0, 0, 0, 0, 0, 42}, priority = {0x6e, 0x7f, 0x1e, 0xff};
  auto request = [=](bool integrity) {
    return [=](std::mt19937& rng, int, const Forger::Heard&) {
      Attrs a = {{0x0006, text("host:viewer")}, {0x0024, priority}, {0x802a, controlling}};
      if (integrity) a.push_back({0x0008, random_bytes(rng, 20)});
      return stun_message(0x0001, a, rng);
    };
  };
  auto answer = [=](std::uint16_t type, bool integrity) {
    return [=](std::mt19937& rng, int, const Forger::Heard&) {
      Attrs a = {type == 0x0101 ? std::pair<std::uint16_t, std::vector<std::uint8_t>>{0x0020, {0, 1, 0x5e, 0x12, 0x5e, 0x12, 0xa4, 0x43}}
                                : std::pair<std::uint16_t, std::vector<std::uint8_t>>{0x0009, {0, 0, 4, 87}}};
      if (integrity) a.push_back({0x0008, random_bytes(rng, 20)});
      return stun_message(type, a, rng);
    };
  };
  auto record = [](std::uint8_t type, std::uint16_t epoch, std::size_t body) {
    return [=](std::mt19937& rng, int turn, const Forger::Heard&) {
      std::vector<std::uint8_t> r = {type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 1,
                                     static_cast<std::uint8_t>(turn >> 8), static_cast<std::uint8_t>(turn), 0,
                                     static_cast<std::uint8_t>(body)};
      auto b = random_bytes(rng, body);
      r.insert(r.end(), b.begin(), b.end());
      return r;
    };
  };
  return {
      {KindGroup::checks, "Binding indication (20 bytes)",
       [](std::mt19937& rng, int, const Forger::Heard&) {
         std::vector<std::uint8_t> m = {0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
         auto id = random_bytes(rng, 12);
         m.insert(m.end(), id.begin(), id.end());
         return m;
       }},
      {KindGroup::checks, "Binding indication with a forged integrity",
       [](std::mt19937& rng, int, const Forger::Heard&) { return stun_message(0x0011, {{0x0008, random_bytes(rng, 20)}}, rng); }},
      {KindGroup::checks, "Binding request without integrity", request(false)},
      {KindGroup::checks, "Binding request with a forged integrity", request(true)},
      {KindGroup::checks, "the viewer's last Binding request, its integrity broken",
       [](std::mt19937&, int, const Forger::Heard& h) {
         auto m = h.request;
         // MESSAGE-INTEGRITY comes before FINGERPRINT's 8 bytes.
         if (m.size() > 40) m[m.size() - 8 - 10] ^= 0x5a;
         return m;
       }},
      {KindGroup::answers, "a copy of the viewer's last Binding success response",
       [](std::mt19937&, int, const Forger::Heard& h) { return h.success; }},
      {KindGroup::answers, "Binding success response without integrity", answer(0x0101, false)},
      {KindGroup::answers, "Binding success response with a forged integrity", answer(0x0101, true)},
      {KindGroup::answers, "Binding error response without integrity", answer(0x0111, false)},
      {KindGroup::answers, "Binding error response with a forged integrity", answer(0x0111, true)},
      {KindGroup::answers, "TURN Data indication",
       [](std::mt19937& rng, int, const Forger::Heard&) {
         return stun_message(0x0017, {{0x0012, {0, 1, 0x5e, 0x12, 0x5e, 0x12, 0xa4, 0x43}}, {0x0013, random_bytes(rng, 40)}}, rng);
       }},
      {KindGroup::answers, "TURN ChannelData",
       [](std::mt19937& rng, int, const Forger::Heard&) {
         std::vector<std::uint8_t> m = {0x40, 0x00, 0x00, 40};
         auto b = random_bytes(rng, 40);
         m.insert(m.end(), b.begin(), b.end());
         return m;
       }},
      {KindGroup::media, "DTLS handshake record, epoch 0", record(22, 0, 40)},
      {KindGroup::media, "DTLS application data, epoch 0", record(23, 0, 40)},
      {KindGroup::media, "DTLS application data, epoch 1", record(23, 1, 40)},
      {KindGroup::media, "DTLS alert, epoch 1", record(21, 1, 26)},
      {KindGroup::media, "DTLS application data, epoch 2", record(23, 2, 40)},
      {KindGroup::media, "SRTP packet",
       [](std::mt19937& rng, int turn, const Forger::Heard&) {
         std::vector<std::uint8_t> m = {0x80, 0x60, static_cast<std::uint8_t>(turn >> 8), static_cast<std::uint8_t>(turn)};
         auto b = random_bytes(rng, 8 + 60);
         m.insert(m.end(), b.begin(), b.end());
         return m;
       }},
      {KindGroup::media, "SRTCP sender report",
       [](std::mt19937& rng, int turn, const Forger::Heard&) {
         std::vector<std::uint8_t> m = {0x80, 200, 0x00, 0x06};
         auto b = random_bytes(rng, 24);
         m.insert(m.end(), b.begin(), b.end());
         for (int x : {0x80, 0, (turn >> 8) & 0xff, turn & 0xff}) m.push_back(static_cast<std::uint8_t>(x));
         auto tag = random_bytes(rng, 10);
         m.insert(m.end(), tag.begin(), tag.end());
         return m;
       }},
      {KindGroup::media, "SRTCP receiver report",
       [](std::mt19937& rng, int turn, const Forger::Heard&) {
         std::vector<std::uint8_t> m = {0x81, 201, 0x00, 0x07};
         auto b = random_bytes(rng, 28);
         m.insert(m.end(), b.begin(), b.end());
         for (int x : {0x80, 0, (turn >> 8) & 0xff, turn & 0xff}) m.push_back(static_cast<std::uint8_t>(x));
         auto tag = random_bytes(rng, 10);
         m.insert(m.end(), tag.begin(), tag.end());
         return m;
       }},
  };
}

// A connected viewer is cut off the network; with `make`, datagrams it
// makes keep coming "from" the viewer's address on the pair, 5 a second.
// The session must still end, in about the time a cut alone takes. Empty
// when it ended, else what went wrong; `seconds` is the time from the cut
// to the session's end.
std::string cut_viewer(Host& h, int n, qm_test::Chromium& browser, Forger& forger, const Forger::Maker& make,
                       double& seconds, int& forged, std::chrono::seconds limit = 45s) {
  const std::string viewer_id = "v" + std::to_string(n);
  const std::size_t ended_before = count_of(h.log(), "Quillmere process after a viewer session");
  h.link->send_json({{"type", "engage"}, {"viewer", viewer_id}});
  if (!h.link->next_of_type("armed", 30s).is_object()) return "not armed";
  std::string fault;
  {
    qm_test::ViewerSite viewer(*h.web->pages, h.link, viewer_id);
    forger.arm(Forger::Mode::learn, &viewer);
    struct Disarm {
      Forger& f;
      ~Disarm() { f.arm(Forger::Mode::off); }
    } disarm{forger};
    // One browser for every viewer: a start of its own would cost each
    // viewer seconds.
    if (!browser.navigate(viewer.page_url())) return "the browser did not open the viewer's page";
    auto connected = [&] {
      for (auto& j : viewer.reports())
        if (j.contains("state") && j["state"] == "connected") return true;
      return false;
    };
    if (!wait_until(connected, 60s, 100ms)) return "the viewer did not connect";
    // The data channel's own traffic shows which pair carries DTLS.
    if (!wait_until([&] { return forger.learned().has_value(); }, 20s, 100ms)) return "no DTLS from the viewer was seen";
    Cut cut;
    if (auto why = cut.start(host_candidates(viewer)); !why.empty()) return why;
    const auto t0 = std::chrono::steady_clock::now();
    if (make) forger.arm_stream(&viewer, make);
    bool ended = wait_until([&] { return count_of(h.log(), "Quillmere process after a viewer session") > ended_before; },
                            limit, 100ms);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    forged = forger.sent();
    if (!ended) fault = "the session did not end in " + std::to_string(limit.count()) + " s (dropped: " + cut.counts() + ")";
    (void)browser.navigate("about:blank");
  }
  h.link->send_json({{"type", "release"}, {"viewer", viewer_id}});
  return fault;
}

// The cut alone first, for the time it takes; then the cut with each kind
// of forged datagram in turn, none of which may make it take much longer.
void forged_datagrams_after_a_cut(const Target& t, KindGroup group) {
  if (auto why = skip_reason(t); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"), 0);
  if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "no nft";
  Host h{t};
  h.start();
  if (::testing::Test::HasFatalFailure()) return h.stop();
  Forger forger;
  ASSERT_EQ(forger.start(), "");
  qm_test::Chromium browser;
  auto started = browser.start(h.dir / "chromium");
  ASSERT_TRUE(started) << started.error().text;
  double plain_cut = 0;
  int forged = 0, n = 0;
  std::string fault = cut_viewer(h, ++n, browser, forger, nullptr, plain_cut, forged);
  std::printf("the viewer cut off: the session ended after %.1f s%s\n", plain_cut, fault.empty() ? "" : (" (" + fault + ")").c_str());
  ASSERT_EQ(fault, "") << "host:\n" << h.log();
  // Well past the cut's own time, so that a kind that keeps the session is
  // told from one that merely slows its end.
  const auto limit = std::chrono::seconds(static_cast<int>(plain_cut) + 15);
  std::vector<std::string> table;
  for (auto& k : forged_kinds()) {
    if (k.group != group) continue;
    double seconds = 0;
    fault = cut_viewer(h, ++n, browser, forger, k.make, seconds, forged, limit);
    char line[200];
    std::snprintf(line, sizeof line, "%-50s %5d forged  %s %.1f s", k.name, forged, fault.empty() ? "ended after" : "still up after", seconds);
    table.push_back(line);
    std::printf("%s\n", line);
    EXPECT_EQ(fault, "") << k.name << "\nhost:\n" << h.log();
    EXPECT_GT(forged, 5) << k.name;
    EXPECT_LT(seconds, plain_cut + 5) << k.name;
    if (!h.child.running()) break;
  }
  std::printf("the cut alone: %.1f s\n", plain_cut);
  for (auto& l : table) std::printf("%s\n", l.c_str());
  browser.stop();
  forger.stop();
  h.stop();
}

const Target kWindows{true, kSource + "/build/win64/app/quillmere.exe"};
const Target kLinux{false, kNativeBuild + "/app/quillmere"};

}  // namespace

TEST(Stranger, ForgedRecordsWhileDtlsStartsLinuxBuild) { forged_records_while_dtls_starts(kLinux, 5); }
TEST(Stranger, ForgedRecordsWhileDtlsStartsWindowsBuildUnderWine) { forged_records_while_dtls_starts(kWindows, 3); }
TEST(Stranger, ForgedHandshakeMessagesWhileDtlsStartsLinuxBuild) { forged_handshake_messages(kLinux); }
TEST(Stranger, ForgedHandshakeMessagesWhileDtlsStartsWindowsBuildUnderWine) { forged_handshake_messages(kWindows); }
TEST(Stranger, ForgedDatagramsDoNotKeepACutViewerAliveLinuxBuild) { forged_datagrams_after_a_cut(kLinux, KindGroup::checks); }
TEST(Stranger, ForgedDatagramsDoNotKeepACutViewerAliveWindowsBuildUnderWine) {
  forged_datagrams_after_a_cut(kWindows, KindGroup::checks);
}
TEST(Stranger, ForgedAnswersDoNotKeepACutViewerAliveLinuxBuild) { forged_datagrams_after_a_cut(kLinux, KindGroup::answers); }
TEST(Stranger, ForgedAnswersDoNotKeepACutViewerAliveWindowsBuildUnderWine) {
  forged_datagrams_after_a_cut(kWindows, KindGroup::answers);
}
TEST(Stranger, ForgedMediaDoesNotKeepACutViewerAliveLinuxBuild) { forged_datagrams_after_a_cut(kLinux, KindGroup::media); }
TEST(Stranger, ForgedMediaDoesNotKeepACutViewerAliveWindowsBuildUnderWine) {
  forged_datagrams_after_a_cut(kWindows, KindGroup::media);
}
TEST(Stranger, FloodOfDatagramsLinuxBuild) { floods_of_datagrams(kLinux, 2, 1000); }
TEST(Stranger, FloodOfDatagramsWindowsBuildUnderWine) { floods_of_datagrams(kWindows, 2, 1000); }
