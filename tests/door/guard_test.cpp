// The door's guard over real HTTP: who gets in, and the CORS answers.
#include <chrono>
#include <random>

#include "tests/door/fixture.hpp"

#ifndef _WIN32
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace door_test {
namespace {

class Guard : public DoorFixture {};

TEST_F(Guard, RequestsWithoutTheRightTokenAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string authorization;  // empty: no header
    unsigned status;
  } cases[] = {
      {"no token", "", 401},
      {"wrong token", "Bearer " + std::string(64, '0'), 401},
      {"one more character", "Bearer " + token + "0", 401},
      {"a prefix", "Bearer " + token.substr(0, 63), 401},
      {"bare token", token, 401},
      {"scheme in capitals", "BEARER " + token, 401},
      {"another scheme", "Basic " + token, 401},
      {"lower-case scheme", "bearer " + token, 200},
      {"spaces before the token", "Bearer     " + token + "  ", 200},
  };
  for (const auto& c : cases) {
    Headers h{{"Host", host}};
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto a = call(port, "GET", "/health", h);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(a.body, R"({"ok":false})") << c.what;
      EXPECT_EQ(a["content-type"], JSON);
      EXPECT_EQ(a["cache-control"], "no-store");
    }
  }
}

TEST_F(Guard, OriginAndHostMustNameThisComputer) {
  struct Case {
    const char* header;
    const char* value;
    unsigned status;
  } cases[] = {
      {"Origin", "http://localhost:3000", 200},  {"Origin", "http://LOCALHOST", 200},
      {"Origin", "https://127.0.0.1:8443/app", 200}, {"Origin", "http://[::1]:5173", 200},
      {"Origin", "http://127.0.0.2", 403},       {"Origin", "http://localhost.", 403},
      {"Origin", "http://evil.example", 403},    {"Origin", "file://", 403},
      {"Origin", "null", 403},                   {"Origin", "", 403},
      {"Origin", "http://localhost.evil.example", 403},
      {"Host", "localhost:18742", 200},          {"Host", "[::1]:18742", 200},
      {"Host", "evil.example:18742", 403},       {"Host", "127.0.0.2:18742", 403},
  };
  for (const auto& c : cases) {
    Headers h{{"Authorization", "Bearer " + token}};
    if (std::string(c.header) == "Host") h.emplace_back("Host", c.value);
    else h = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Authorization", "Bearer " + token}, {"Origin", c.value}};
    auto a = call(port, "GET", "/health", h);
    EXPECT_EQ(a.status, c.status) << c.header << ": " << c.value;
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"ok":false})");
      EXPECT_FALSE(a.has("access-control-allow-origin")) << "a 403 carries no CORS headers";
    }
  }
}

TEST_F(Guard, CorsAnswersForPagesOfThisComputer) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // A preflight needs no token.
  auto pre = call(port, "OPTIONS", "/click", {{"Host", host}, {"Origin", "http://localhost:3000"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(pre["vary"], "Origin");
  EXPECT_EQ(pre["access-control-allow-headers"], "authorization, content-type");
  EXPECT_EQ(pre["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(call(port, "OPTIONS", "/click", {{"Host", host}, {"Origin", "http://evil.example"}}).status, 403u);
  EXPECT_EQ(call(port, "OPTIONS", "/nowhere", {{"Host", host}, {"Origin", "http://localhost"}}).status, 404u);
  // A 401 to a page here can be read by it.
  auto refused = call(port, "GET", "/health", {{"Host", host}, {"Origin", "http://localhost:3000"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused["access-control-allow-origin"], "http://localhost:3000");
  auto ok = call(port, "GET", "/health", {{"Host", host}, {"Origin", "http://localhost:3000"}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok["access-control-allow-origin"], "http://localhost:3000");
}

TEST_F(Guard, PathsAndMethodsTheDoorLacks) {
  // Any other path: 404 with no guard at all.
  auto none = call(port, "GET", "/nowhere", {});
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(get("/click/").status, 404u);
  EXPECT_EQ(get("/HEALTH").status, 404u);
  auto wrong = get("/click");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong["allow"], "POST");
  EXPECT_EQ(call(port, "POST", "/input-lock/release", base()).status, 415u);
  // The guard still runs first on a wrong method.
  EXPECT_EQ(call(port, "GET", "/click", {{"Host", "127.0.0.1"}}).status, 401u);
  // A query string changes nothing; HEAD is GET without the body.
  auto q = get("/health?x=1");
  EXPECT_EQ(q.status, 200u);
  EXPECT_EQ(q.body, R"({"ok":true})");
  auto head = call(port, "HEAD", "/health", base());
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head["content-length"], "11");
}

// A client that waits for "100 Continue" before it sends a body (curl does,
// for a second, above 1 MiB) is told to go on, or given the answer at once
// when the body would change nothing.
TEST_F(Guard, ABodyThatWaitsForLeaveIsAskedForOrAnsweredAtOnce) {
  const std::string body = R"({"label":"big","pad":")" + std::string(2 * 1024 * 1024 - 40, 'p') + "\"}";
  auto head = [&](const std::string& auth, std::size_t length) {
    return "POST /agents HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: " + auth +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  };
  auto ok = send_expecting(port, head("Bearer " + token, body.size()), body);
  EXPECT_TRUE(ok.continued);
  EXPECT_EQ(ok.answer.status, 200u) << ok.answer.body;
  auto refused = send_expecting(port, head("Bearer nope", body.size()), body);
  EXPECT_FALSE(refused.continued);
  EXPECT_FALSE(refused.body_sent);
  EXPECT_EQ(refused.answer.status, 401u);
  auto large = send_expecting(port, head("Bearer " + token, 2 * 1024 * 1024 + 1), body);
  EXPECT_FALSE(large.body_sent);
  EXPECT_EQ(large.answer.status, 413u);
}

#ifndef _WIN32
// A program of another account on this computer, with the right token: a
// child that gives up root for "nobody" before it connects.
TEST_F(Guard, ACallerOfAnotherAccountIsRefusedEvenWithTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  // The request is made before the fork and the child speaks HTTP with bare
  // system calls: this process has the door's threads, and an allocation in
  // the child could wait forever on a lock one of them held at the fork.
  std::string request = "GET /health HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : base()) request += name + ": " + value + "\r\n";
  request += "\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fd[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    for (std::size_t done = 0; done < request.size();) {
      ssize_t n = ::write(fd, request.data() + done, request.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(pipe_fd[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
  EXPECT_EQ(got.substr(end + 4), R"({"ok":false})") << got;
  // The same request from this account passes.
  EXPECT_EQ(get("/health").status, 200u);
}
#endif

}  // namespace
}  // namespace door_test

namespace door_test {
namespace {

// Requests from outside, mutated from good ones: each gets an answer or a
// closed connection, never a hang or a crash, and the door keeps serving.
TEST_F(Guard, SeededMutationsOfWholeRequests) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string seeds[] = {
      "GET /health HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n",
      "POST /agents HTTP/1.1\r\n" + host + auth +
          "Content-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n{\"label\":\"fuzz\"}",
      "POST /cursors HTTP/1.1\r\n" + host + auth +
          "Origin: http://localhost:3000\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n1a\r\n{\"agent\":\"a\",\"id\":\"c\",\"x\":0\r\n0\r\n\r\n",
  };
  const char pieces[] = "\r\n :/{}\"0aZ\x00\xff\t,";
  std::mt19937 rng(1226);
  const auto t0 = std::chrono::steady_clock::now();
  unsigned answered = 0;
  for (int i = 0; i < 300; ++i) {
    std::string s = seeds[rng() % 3];
    for (int e = 0, n = 1 + int(rng() % 4); e < n && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = pieces[rng() % (sizeof pieces - 1)]; break;
        case 1: s.insert(at, std::string(1 + rng() % 3, pieces[rng() % (sizeof pieces - 1)])); break;
        case 2: s.erase(at, 1 + rng() % 8); break;
      }
    }
    // A request cut short waits for its time limit; end the send instead.
    if (raw(port, s, false, true).status != 0) ++answered;
    clock.advance(200ms);
  }
  EXPECT_GT(answered, 100u);
  EXPECT_EQ(get("/health").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

}  // namespace
}  // namespace door_test
