#pragma once
// Other programs crowding a local server while this user's requests must
// still be answered at once. `IdleCrowd` holds many idle connections from
// this program. Natively `ForeignCrowd` holds them as the account "nobody",
// and `Burst` connects and closes at a given rate as "nobody": each is a
// child of this program that drops to that account after the fork and works
// with bare system calls, so it runs wherever the test program lies (nobody
// may not enter the checkout). Under Wine, which has one account, `Burst` is
// a second process: this test program run again with the filter of its
// helper test `Crowd.DISABLED_Burst` (each program that uses it there
// defines that test as `CROWD_HELPER_TEST()`).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#else
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#endif

namespace test_support {

// How soon a request of this user's is answered while a crowd is held: about
// a second is the aim (the tests print what they measured); the bound leaves
// room for a loaded test machine and the sanitizers, and for Wine, where one
// reading of the connection table takes about a second with a few thousand
// connections, and up to 4 s on a heavily loaded machine. A crowd that sends
// nothing costs no reading there; when each of its connections cost one,
// this user's first answer took 6 to 11 s on a loaded machine, and the fault
// the bound first guarded against made callers wait 20 to 30 s or for ever.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds SERVED_SOON{5000};
inline constexpr std::chrono::milliseconds GIVE_UP{15000};
inline constexpr std::size_t OWN_CROWD = 500;  // 500 already stalled the page for 30 s there
#else
inline constexpr std::chrono::milliseconds SERVED_SOON{2000};
inline constexpr std::chrono::milliseconds GIVE_UP{8000};
inline constexpr std::size_t OWN_CROWD = 2000;
#endif
// The first request after a crowd was made waits behind the crowd's own
// connects, which the server takes in one at a time, each looked up (and
// one of another account's closed): natively 0.4 to 0.6 s for 3000 of them
// on a quiet machine, past 2 s beside a loaded machine's other tests, where
// the next requests take a few milliseconds.
inline constexpr std::chrono::milliseconds BEHIND_A_CROWD{5000};

// One request on a fresh connection with a time limit; the whole answer as
// read until the server closed, or none when the limit came first.
inline std::optional<std::string> timed_request(std::uint16_t port, const std::string& request,
                                                std::chrono::milliseconds limit) {
  namespace asio = qm::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::string got;
  bool done = false;
  std::array<char, 16384> buf;
  std::function<void(qm::error_code, std::size_t)> on_read = [&](qm::error_code ec, std::size_t n) {
    got.append(buf.data(), n);
    if (ec) {
      done = true;
      return;
    }
    s.async_read_some(asio::buffer(buf), on_read);
  };
  s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, [&](qm::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    asio::async_write(s, asio::buffer(request), [&](qm::error_code e, std::size_t) {
      if (e) {
        done = true;
        return;
      }
      s.async_read_some(asio::buffer(buf), on_read);
    });
  });
  io.run_for(limit);
  if (!done) return std::nullopt;
  return got;
}

// Three requests of this user's, each answered with 200 within SERVED_SOON,
// the first within `first`; `what` names the crowd in the printed times.
inline void expect_owner_served(std::uint16_t port, const std::string& request, const char* what,
                                std::chrono::milliseconds first = SERVED_SOON) {
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = timed_request(port, request, GIVE_UP);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << what << ": this user's answer in " << took.count() << " ms" << std::endl;
    ASSERT_TRUE(got) << "no answer in time";
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    EXPECT_LT(took, i == 0 ? first : SERVED_SOON);
  }
}

#ifndef _WIN32
// The crowd tests of all test programs take turns: every crowd lengthens the
// connection table each of them reads, so two at once would measure each
// other. A lock on a shared file, taken once per program.
class CrowdTurn {
 public:
  CrowdTurn() {
    if (depth()++ > 0) return;
    fd() = ::open("/tmp/quillmere-idle-crowd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd() >= 0) (void)::flock(fd(), LOCK_EX);
  }
  ~CrowdTurn() {
    if (--depth() > 0 || fd() < 0) return;
    ::close(fd());  // the lock goes with it
    fd() = -1;
  }
  CrowdTurn(const CrowdTurn&) = delete;
  CrowdTurn& operator=(const CrowdTurn&) = delete;

 private:
  static int& depth() {
    static int d = 0;
    return d;
  }
  static int& fd() {
    static int f = -1;
    return f;
  }
};
#else
struct CrowdTurn {};
#endif

// Connections held by this program.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<qm::asio::ip::tcp::socket>(io_);
      qm::error_code ec;
      s->connect({qm::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (ec) break;
      s->non_blocking(true, ec);
      held_.push_back(std::move(s));
    }
  }
  std::size_t held() const { return held_.size(); }
  // How many the server has answered or closed by now.
  std::size_t ended() {
    std::size_t n = 0;
    for (auto& s : held_) {
      char c;
      qm::error_code ec;
      s->read_some(qm::asio::buffer(&c, 1), ec);
      n += ec != qm::asio::error::would_block;
    }
    return n;
  }

 private:
  CrowdTurn turn_;
  qm::asio::io_context io_;
  std::vector<std::unique_ptr<qm::asio::ip::tcp::socket>> held_;
};

// What each connect of a burst does: closes at once, sends nothing and stays
// open, or sends the first line of a request and stays open.
enum class BurstKind { close, silent, half };
inline const char* burst_kind_name(BurstKind k) {
  return k == BurstKind::close ? "close at once" : k == BurstKind::silent ? "send nothing" : "send half a request";
}
// Half of a request: no server can tell whose it is, or answer it, from this.
inline constexpr char HALF_REQUEST[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// How many connections a burst that keeps them holds at most; past it the
// oldest is closed, as a program that opens them without end runs out.
inline constexpr std::size_t BURST_KEEPS = 2000;

#ifndef _WIN32
namespace crowd_detail {

// What a child needs to act as "nobody", looked up before the fork.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
};
inline Account nobody() {
  Account a;
  if (passwd* p = ::getpwnam("nobody")) a = {p->pw_uid, p->pw_gid, true};
  return a;
}

// The rest runs in a child between fork and _exit: the test program has many
// threads, one of which may have held an allocator or stdio lock at the fork,
// so these make bare system calls only and allocate nothing.

// Drops every right of root. The system calls themselves: the C library's
// wrappers would first try to reach the other threads of the parent.
inline bool become(const Account& a) {
  const gid_t g = a.gid;
  return a.found && ::syscall(SYS_setgroups, 1, &g) == 0 && ::syscall(SYS_setresgid, g, g, g) == 0 &&
         ::syscall(SYS_setresuid, a.uid, a.uid, a.uid) == 0;
}

// Standard input from `in`, standard output to `out`, nothing else of the
// parent's (its sockets, the server's among them); the child also ends with
// the parent.
inline void child_io(int in, int out) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

// "tag N\n" on standard output.
inline void say(const char* tag, std::size_t n) {
  char buf[64];
  std::size_t len = 0;
  while (tag[len] && len < 40) {
    buf[len] = tag[len];
    ++len;
  }
  char digits[20];
  std::size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n && k < sizeof digits);
  while (k) buf[len++] = digits[--k];
  buf[len++] = '\n';
  (void)!::write(1, buf, len);
}

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connect that the full backlog holds back gives up soon.
  timeval limit{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// True once standard input is closed (the parent lets the child go), after
// waiting up to `wait_ns`.
inline bool told_to_stop(long long wait_ns) {
  pollfd p{0, POLLIN, 0};
  timespec t{static_cast<time_t>(wait_ns / 1000000000LL), static_cast<long>(wait_ns % 1000000000LL)};
  if (wait_ns < 0) t = {0, 0};
  if (::ppoll(&p, 1, &t, nullptr) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

// A child of this program, acting as "nobody", that reports on its standard
// output and stops when its standard input closes.
class NobodyChild {
 public:
  template <class Body>
  explicit NobodyChild(Body&& body) {
    const Account who = nobody();
    int in[2], out[2];
    if (!who.found || ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      child_io(in[0], out[1]);
      // Room for thousands of connections, while still root.
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      if (!become(who)) ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    to_ = in[1];
    from_ = out[0];
  }
  ~NobodyChild() {
    let_go();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NobodyChild(const NobodyChild&) = delete;
  NobodyChild& operator=(const NobodyChild&) = delete;

  void let_go() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The number the child said after `tag`; 0 when it ended without.
  std::size_t number_after(const std::string& tag) {
    for (;;) {
      auto at = seen_.find(tag);
      auto nl = at == std::string::npos ? std::string::npos : seen_.find('\n', at);
      if (nl != std::string::npos) {
        std::size_t n = std::stoul(seen_.substr(at + tag.size(), nl - at - tag.size()));
        seen_.erase(0, nl + 1);
        return n;
      }
      char buf[4096];
      ssize_t got = from_ < 0 ? 0 : ::read(from_, buf, sizeof buf);
      if (got <= 0) return 0;
      seen_.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string seen_;
};

}  // namespace crowd_detail

// Connections held by a program of the account "nobody": it opens them,
// says how many, and when let go says how many the server had answered or
// closed by then.
class ForeignCrowd {
 public:
  ForeignCrowd(std::uint16_t port, std::size_t n)
      : fds_(n), child_([this, port] {
          using namespace crowd_detail;
          std::size_t held = 0;
          for (auto& p : fds_) {
            int fd = connect_loopback(port);
            if (fd < 0) break;
            p = {fd, POLLIN, 0};
            ++held;
          }
          say("crowd held ", held);
          while (!told_to_stop(1000000000LL)) {
          }
          ::poll(fds_.data(), held, 0);
          std::size_t ended = 0;
          for (std::size_t i = 0; i < held; ++i) ended += (fds_[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
          say("crowd ended ", ended);
        }) {
    held_ = child_.number_after("crowd held ");
  }
  std::size_t held() const { return held_; }
  // Lets the helper go; how many the server had answered or closed.
  std::size_t ended() {
    child_.let_go();
    return child_.number_after("crowd ended ");
  }

 private:
  CrowdTurn turn_;
  std::vector<pollfd> fds_;  // made before the fork, filled in the child
  crowd_detail::NobodyChild child_;
  std::size_t held_ = 0;
};

// Connections opened at a given rate by a program of the account "nobody",
// from construction until `stop`: closed at once, or kept, silent or with
// half a request sent.
class Burst {
 public:
  Burst(std::uint16_t port, unsigned per_second, BurstKind kind = BurstKind::close)
      : kept_(kind == BurstKind::close ? 0 : BURST_KEEPS, -1), child_([this, port, per_second, kind] {
          using namespace crowd_detail;
          const long long start = now_ns(), step = 1000000000LL / per_second;
          // Never longer than a minute, whatever the parent does.
          const long long end = start + 60000000000LL;
          std::size_t made = 0, failed = 0, next = 0;
          say("burst started ", 0);
          for (long long i = 0;; ++i) {
            const long long due = start + i * step, now = now_ns();
            if (now >= end || told_to_stop(due - now)) break;
            int fd = connect_loopback(port);
            if (fd < 0) {
              ++failed;
              continue;
            }
            ++made;
            if (kind == BurstKind::close) {
              ::close(fd);
              continue;
            }
            if (kind == BurstKind::half) (void)!::send(fd, HALF_REQUEST, sizeof HALF_REQUEST - 1, MSG_NOSIGNAL);
            int& slot = kept_[next];
            next = (next + 1) % kept_.size();
            if (slot >= 0) ::close(slot);
            slot = fd;
          }
          say("burst made ", made);
          say("burst failed ", failed);
        }) {
    child_.number_after("burst started ");
    t0_ = std::chrono::steady_clock::now();
  }
  struct Made {
    std::size_t made = 0, failed = 0;
    double per_second = 0;
  };
  Made stop() {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    child_.let_go();
    Made m;
    m.made = child_.number_after("burst made ");
    m.failed = child_.number_after("burst failed ");
    m.per_second = static_cast<double>(m.made) / took;
    return m;
  }

 private:
  CrowdTurn turn_;
  std::vector<int> kept_;  // made before the fork, used in the child
  crowd_detail::NobodyChild child_;
  std::chrono::steady_clock::time_point t0_;
};

#else

// The helper's side under Wine: connects and closes at the rate asked until
// the stop file appears, then says how many it made.
inline void burst_as_asked() {
  const char* port_text = std::getenv("QM_BURST_PORT");
  const char* rate_text = std::getenv("QM_BURST_RATE");
  const char* stop_text = std::getenv("QM_BURST_STOP");
  if (!port_text || !rate_text || !stop_text) GTEST_SKIP() << "a helper of Burst";
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const auto port = static_cast<u_short>(std::atoi(port_text));
  const auto step = std::chrono::nanoseconds(1000000000LL / std::max(1, std::atoi(rate_text)));
  const std::filesystem::path stop_file(stop_text);
  const char* kind_text = std::getenv("QM_BURST_KIND");
  const auto kind = static_cast<BurstKind>(kind_text ? std::atoi(kind_text) : 0);
  std::vector<SOCKET> kept(kind == BurstKind::close ? 0 : BURST_KEEPS, INVALID_SOCKET);
  std::size_t next = 0;
  std::size_t made = 0, failed = 0;
  std::cout << "\nburst started 0" << std::endl;
  const auto start = std::chrono::steady_clock::now();
  auto next_look = start;
  for (long long i = 0;; ++i) {
    const auto due = start + i * step;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      std::error_code ec;
      if (std::filesystem::exists(stop_file, ec) || now - start > std::chrono::seconds(60)) break;
      next_look = now + std::chrono::milliseconds(20);
    }
    if (due > now) std::this_thread::sleep_until(due);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ++failed;
      if (s != INVALID_SOCKET) ::closesocket(s);
      continue;
    }
    ++made;
    if (kind == BurstKind::close) {
      ::closesocket(s);
      continue;
    }
    if (kind == BurstKind::half) ::send(s, HALF_REQUEST, sizeof HALF_REQUEST - 1, 0);
    SOCKET& slot = kept[next];
    next = (next + 1) % kept.size();
    if (slot != INVALID_SOCKET) ::closesocket(slot);
    slot = s;
  }
  for (SOCKET k : kept)
    if (k != INVALID_SOCKET) ::closesocket(k);
  std::cout << "\nburst made " << made << "\nburst failed " << failed << std::endl;
}

// The number a flooding program wrote after `tag` in its output, once the
// line is whole.
inline std::optional<std::size_t> burst_said(const std::filesystem::path& out_file, const std::string& tag) {
  const std::string out = read_all(out_file);
  auto at = out.find(tag);
  if (at == std::string::npos || out.find('\n', at) == std::string::npos) return std::nullopt;
  return std::stoul(out.substr(at + tag.size()));
}

// Connections opened at a given rate by a second process (this program run
// again), from construction until `stop`: closed at once, or kept, silent or
// with half a request sent.
class Burst {
 public:
  Burst(std::uint16_t port, unsigned per_second, BurstKind kind = BurstKind::close) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SpawnOptions o;
    o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=Crowd.DISABLED_Burst"};
    o.env["QM_BURST_PORT"] = std::to_string(port);
    o.env["QM_BURST_RATE"] = std::to_string(per_second);
    o.env["QM_BURST_KIND"] = std::to_string(static_cast<int>(kind));
    o.env["QM_BURST_STOP"] = (dir_.path / "stop").string();
    o.stdout_file = dir_.path / "out";
    child_ = Child::start(std::filesystem::path(self), o);
    // A wine process takes a while to start.
    for (int i = 0; child_ && i < 600 && !said("burst started "); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t0_ = std::chrono::steady_clock::now();
  }
  struct Made {
    std::size_t made = 0, failed = 0;
    double per_second = 0;
  };
  Made stop() {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    std::ofstream(dir_.path / "stop") << "stop";
    Made m;
    if (!child_ || !child_->wait_for(std::chrono::seconds(30))) return m;
    m.made = said("burst made ").value_or(0);
    m.failed = said("burst failed ").value_or(0);
    m.per_second = static_cast<double>(m.made) / took;
    return m;
  }

 private:
  std::optional<std::size_t> said(const std::string& tag) { return burst_said(dir_.path / "out", tag); }
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::chrono::steady_clock::time_point t0_;
};

// The same connects made by a native Linux program beside Wine (any local
// process may flood the host's port): it costs the Wine server nothing, so
// it reaches the rates a Wine program cannot. A small Python program, told
// by a file when to stop and saying in another how many it made.
inline constexpr char NATIVE_BURST[] = R"(import os, resource, socket, sys, time
port, rate, kind, stop, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
half = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
keep = [None] * (2000 if kind else 1)
made = failed = nxt = i = 0
with open(out, "w") as o:
    o.write("\nburst started 0\n")
start = look = time.monotonic()
while True:
    now = time.monotonic()
    if now >= look:
        if os.path.exists(stop) or now - start > 60:
            break
        look = now + 0.02
    due = start + i / rate
    i += 1
    if due > now:
        time.sleep(due - now)
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        failed += 1
        s.close()
        continue
    made += 1
    if kind == 0:
        s.close()
        continue
    if kind == 2:
        try:
            s.send(half)
        except OSError:
            pass
    if keep[nxt]:
        keep[nxt].close()
    keep[nxt] = s
    nxt = (nxt + 1) % len(keep)
with open(out, "a") as o:
    o.write("\nburst made %d\nburst failed %d\n" % (made, failed))
)";

// A Windows path as the Linux beside Wine spells it.
inline std::string unix_path_of(const std::filesystem::path& p) {
  using Fn = char*(CDECL*)(const wchar_t*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* got = fn(p.wstring().c_str());
  if (!got) return {};
  std::string s(got);
  HeapFree(GetProcessHeap(), 0, got);
  return s;
}

class NativeBurst {
 public:
  NativeBurst(std::uint16_t port, unsigned per_second, BurstKind kind) {
    std::ofstream(dir_.path / "burst.py", std::ios::binary) << NATIVE_BURST;
    SpawnOptions o;
    o.args = {unix_path_of(dir_.path / "burst.py"), std::to_string(port), std::to_string(per_second),
              std::to_string(static_cast<int>(kind)), unix_path_of(dir_.path / "stop"),
              unix_path_of(dir_.path / "out")};
    child_ = Child::start(build_path("/usr/bin/python3"), o);
    for (int i = 0; child_ && i < 200 && !said("burst started "); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t0_ = std::chrono::steady_clock::now();
  }
  Burst::Made stop() {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    std::ofstream(dir_.path / "stop") << "stop";
    Burst::Made m;
    for (int i = 0; i < 200 && !said("burst failed "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.made = said("burst made ").value_or(0);
    m.failed = said("burst failed ").value_or(0);
    m.per_second = static_cast<double>(m.made) / took;
    return m;
  }

 private:
  std::optional<std::size_t> said(const std::string& tag) { return burst_said(dir_.path / "out", tag); }
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::chrono::steady_clock::time_point t0_;
};

#define CROWD_HELPER_TEST() \
  TEST(Crowd, DISABLED_Burst) { ::test_support::burst_as_asked(); }
#endif

// This user's requests while a burst of connects from another program runs:
// each answered with 200 within SERVED_SOON. The burst runs a while first,
// as the connection table fills with what it leaves behind.
inline void expect_owner_served_in_burst(std::uint16_t port, const std::string& request, unsigned per_second,
                                        const char* what) {
  Burst burst(port, per_second);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  expect_owner_served(port, request, what);
  const auto m = burst.stop();
  std::cout << what << ": " << m.made << " connects (" << static_cast<long>(m.per_second) << "/s), " << m.failed
            << " failed" << std::endl;
  // Else the burst did not happen as meant and proves nothing.
  EXPECT_GT(m.per_second, per_second / 2.0);
}

// How soon this user's request is answered while other programs flood the
// server with connects: what the servers promise.
inline constexpr std::chrono::milliseconds SERVED_IN_FLOOD{2000};

// This user's requests while `processes` other programs each connect
// `per_second` times a second, each connect of the given kind. Seven requests
// one after another, each on a fresh connection: every one is answered with
// 200 before its give-up (a locked-out caller is not) and their median within
// SERVED_IN_FLOOD (single slow ones on a loaded machine say nothing of the
// server). Prints each time and returns them.
inline std::vector<long> expect_owner_served_in_flood(std::uint16_t port, const std::string& request,
                                                      unsigned processes, unsigned per_second, BurstKind kind,
                                                      const std::string& server, bool linux_flooder = false) {
  const std::string what = server + ", " + std::to_string(processes) + " x " + std::to_string(per_second) +
                           " connects a second" + (linux_flooder ? " of Linux programs" : "") + " that " +
                           burst_kind_name(kind);
  std::vector<std::function<Burst::Made()>> bursts;
  for (unsigned i = 0; i < processes; ++i) {
#ifdef _WIN32
    if (linux_flooder) {
      auto b = std::make_shared<NativeBurst>(port, per_second, kind);
      bursts.push_back([b] { return b->stop(); });
      continue;
    }
#endif
    auto b = std::make_shared<Burst>(port, per_second, kind);
    bursts.push_back([b] { return b->stop(); });
  }
  // The flood runs a while first, as what it leaves behind piles up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::vector<long> took;
  std::size_t unanswered = 0;
  std::string bad;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = timed_request(port, request, GIVE_UP);
    took.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    if (!got)
      ++unanswered;
    else if (got->rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
      bad = *got;
  }
  double rate = 0;
  std::size_t failed = 0;
  for (auto& stop : bursts) {
    const auto m = stop();
    rate += m.per_second;
    failed += m.failed;
  }
  std::cout << what << ": this user's answers in";
  for (long t : took) std::cout << ' ' << t;
  std::cout << " ms; the flood made " << static_cast<long>(rate) << " connects a second, " << failed << " failed"
            << std::endl;
  EXPECT_EQ(unanswered, 0u) << what;
  EXPECT_EQ(bad, "") << what;
  auto sorted = took;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LT(sorted[sorted.size() / 2], SERVED_IN_FLOOD.count()) << what;
  // Else the flood did not happen as meant and proves nothing.
  EXPECT_GT(rate, processes * per_second / 2.0) << what;
  return took;
}

// The floods both servers are tried with: one program and several, each
// kind of connect.
struct Flood {
  unsigned processes, per_second;
  BurstKind kind;
  bool linux_flooder = false;  // under Wine: native programs beside it
};
#ifdef _WIN32
// Under Wine the flooding programs are Wine programs, whose every socket
// call goes through the one Wine server the host's accepts and reads of the
// connection table go through, or Linux programs beside Wine, which cost its
// server nothing. Every connection the system lists lengthens each reading
// of the table there, so a flood's held sockets slow every owner lookup.
// The host's accepts under Wine (overlapped ones, through asio) reach about
// 2,500 a second, where a bare blocking accept loop reaches 7,600: a flood
// beyond that keeps the system's accept queue full, and this user's connect
// waits behind it however the host treats what it accepted. Not a flood the
// host answers for there yet; nor, for now, Linux programs' connects that
// send nothing at 1,000 a second, which left this user's median within the
// bound but single answers at 3 to 5 s on a quiet machine.
inline constexpr Flood FLOODS[] = {
    {1, 400, BurstKind::silent},
    {1, 400, BurstKind::close},
    {4, 100, BurstKind::close},
    {1, 1200, BurstKind::close, true},
};
#else
inline constexpr Flood FLOODS[] = {
    {1, 2000, BurstKind::silent}, {4, 500, BurstKind::silent}, {1, 2000, BurstKind::half},
    {4, 500, BurstKind::half},    {1, 2000, BurstKind::close}, {4, 1000, BurstKind::close},
};
#endif

}  // namespace test_support
