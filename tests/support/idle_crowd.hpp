#pragma once
// Many idle connections to a local server: opened and held, nothing sent.
// `IdleCrowd` holds them in this program; natively `ForeignCrowd` has a
// program of another account ("nobody", through runuser) hold them: this
// test program run again with the filter of its helper test
// `Crowd.DISABLED_Hold` (each program that uses it defines that test as
// `CROWD_HELPER_TEST()`).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#endif

namespace test_support {

// How soon a request of this user's is answered while a crowd is held: about
// a second is the aim (the tests print what they measured); the bound leaves
// room for a loaded test machine and the sanitizers, and for Wine, where one
// reading of the connection table looks through every descriptor of every
// program and takes about a second with a few thousand connections, while
// the fault it guards against made callers wait 20 to 30 s or for ever.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds SERVED_SOON{10000};
inline constexpr std::chrono::milliseconds GIVE_UP{15000};
inline constexpr std::size_t OWN_CROWD = 500;  // 500 already stalled the page for 30 s there
#else
inline constexpr std::chrono::milliseconds SERVED_SOON{2000};
inline constexpr std::chrono::milliseconds GIVE_UP{8000};
inline constexpr std::size_t OWN_CROWD = 2000;
#endif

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

// Three requests of this user's, each answered with 200 within SERVED_SOON;
// `what` names the crowd in the printed times.
inline void expect_owner_served(std::uint16_t port, const std::string& request, const char* what) {
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = timed_request(port, request, GIVE_UP);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << what << ": this user's answer in " << took.count() << " ms" << std::endl;
    ASSERT_TRUE(got) << "no answer in time";
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    EXPECT_LT(took, SERVED_SOON);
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

#ifndef _WIN32
// The helper's side: opens the connections, says how many, waits for its
// standard input to close, then says how many the server has answered or
// closed by then.
inline void hold_crowd_as_asked() {
  const char* port_text = std::getenv("QM_CROWD_PORT");
  const char* count_text = std::getenv("QM_CROWD_COUNT");
  if (!port_text || !count_text) GTEST_SKIP() << "a helper of ForeignCrowd";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int port = std::atoi(port_text), count = std::atoi(count_text);
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  std::cout << "\ncrowd held " << fds.size() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::poll(fds.data(), fds.size(), 0);
  std::size_t ended = 0;
  for (auto& p : fds) ended += (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  std::cout << "\ncrowd ended " << ended << std::endl;
}

// Connections held by a program of the account "nobody".
class ForeignCrowd {
 public:
  ForeignCrowd(std::uint16_t port, std::size_t n) {
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    self[len] = 0;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // Made before the fork: the child may only make async-signal-safe calls.
    const std::string p = "QM_CROWD_PORT=" + std::to_string(port), c = "QM_CROWD_COUNT=" + std::to_string(n);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("runuser", "runuser", "-u", "nobody", "--", "env", p.c_str(), c.c_str(), "ASAN_OPTIONS=detect_leaks=0",
               self, "--gtest_also_run_disabled_tests", "--gtest_filter=Crowd.DISABLED_Hold", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    held_ = number_after("crowd held ");
  }
  ~ForeignCrowd() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::size_t held() const { return held_; }
  // Lets the helper go; how many the server had answered or closed.
  std::size_t ended() {
    ::close(to_);
    to_ = -1;
    return number_after("crowd ended ");
  }

 private:
  std::size_t number_after(const std::string& tag) {
    for (;;) {
      auto nl = seen_.find('\n', seen_.find(tag));
      if (auto at = seen_.find(tag); at != std::string::npos && nl != std::string::npos) {
        std::size_t n = std::stoul(seen_.substr(at + tag.size(), nl - at - tag.size()));
        seen_.erase(0, nl + 1);
        return n;
      }
      char buf[4096];
      ssize_t got = ::read(from_, buf, sizeof buf);
      if (got <= 0) return 0;
      seen_.append(buf, static_cast<std::size_t>(got));
    }
  }
  CrowdTurn turn_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::size_t held_ = 0;
  std::string seen_;
};

#define CROWD_HELPER_TEST() \
  TEST(Crowd, DISABLED_Hold) { ::test_support::hold_crowd_as_asked(); }
#endif

}  // namespace test_support
