#include "tests/support/chromium.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qm_test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string chromium_missing() {
  if (access(kChromium, X_OK) != 0) return "chromium is not installed";
  return {};
}

std::string enter_test_network() {
  if (geteuid() != 0) return "needs root for its own network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "a network namespace cannot be made here";
  if (std::system("ip link set lo up && ip link add qmv0 type veth peer name qmv1 && "
                  "ip addr add 198.18.0.1/24 dev qmv0 && ip addr add 198.18.0.2/24 dev qmv1 && "
                  "ip link set qmv0 up && ip link set qmv1 up") != 0)
    return "the namespace's links cannot be set up (is iproute2 installed?)";
  return {};
}

Chromium::~Chromium() { stop(); }

qm::Result<void> Chromium::start(const std::filesystem::path& dir, const std::string& url,
                                 const std::vector<std::string>& extra_args) {
  if (auto why = chromium_missing(); !why.empty()) return qm::fail(why);
  std::error_code ec;
  std::filesystem::create_directories(dir / "profile", ec);
  log_ = dir / "chromium.log";
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (dir / "profile").string(),
                                   "--remote-debugging-pipe",
                                   "--allow-loopback-in-peer-connection",
                                   "--use-fake-ui-for-media-stream",
                                   "--autoplay-policy=no-user-gesture-required"};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string open_url = url;
  if (open_url.empty()) {
    auto served = serve_blank_page();
    if (!served) return std::unexpected(served.error());
    open_url = *served;
  }
  args.push_back(open_url);

  // The browser reads commands on its fd 3 and writes replies on its fd 4.
  int commands[2], replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return qm::fail("pipe failed");
  if (pipe2(replies, O_CLOEXEC) != 0) {
    close(commands[0]), close(commands[1]);
    return qm::fail("pipe failed");
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are sound, and an allocation there can
  // wait forever on an allocator lock that another thread of this process
  // held at the fork (the browser then never starts and never answers).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log_.string();
  pid_ = fork();
  if (pid_ < 0) return qm::fail("fork failed");
  if (pid_ == 0) {
    setsid();
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) dup2(log, 1), dup2(log, 2);
    // Move the pipe ends out of the way first: one of them may already be 3 or 4.
    int c = fcntl(commands[0], F_DUPFD, 10), r = fcntl(replies[1], F_DUPFD, 10);
    if (c < 0 || r < 0 || dup2(c, 3) != 3 || dup2(r, 4) != 4) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(commands[0]);
  close(replies[1]);
  to_ = commands[1];
  from_ = replies[0];
  signal(SIGPIPE, SIG_IGN);
  // A browser starting beside a full test run (every core busy) takes far
  // longer than alone: its first answer has come after more than 30 s.
  auto deadline = Clock::now() + std::chrono::seconds(90);
  if (auto a = attach(deadline); !a) return a;
  return wait_loaded(open_url, deadline);
}

qm::Result<void> Chromium::wait_loaded(const std::string& url, Clock::time_point deadline) {
  // Evaluations fail while the page is replaced; keep asking until it is there.
  std::string last;
  while (Clock::now() < deadline) {
    auto state = evaluate("location.href + ' ' + document.readyState", std::chrono::milliseconds(ms_left(deadline)));
    if (state && state->is_string()) {
      last = state->get<std::string>();
      if (last == url + " complete") return qm::ok();
    } else if (!state) {
      last = state.error().text;
    }
    poll(nullptr, 0, 50);
  }
  return qm::fail("the page did not load: " + url + " (" + last + ")");
}

qm::Result<std::string> Chromium::serve_blank_page() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qm::fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return qm::fail("cannot listen on loopback for the blank page");
  }
  page_listener_ = fd;
  page_thread_ = std::thread([fd] {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 42\r\n"
        "Connection: close\r\n\r\n<!doctype html><title>test page</title>ok\n";
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char b[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        req.append(b, static_cast<std::size_t>(n));
      }
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

qm::Result<void> Chromium::attach(Clock::time_point deadline) {
  // The first page exists a moment after the browser answers at all.
  while (Clock::now() < deadline) {
    auto targets = call("Target.getTargets", json::object(), false, deadline);
    if (!targets) return qm::fail("the browser did not answer: " + targets.error().text + "\n" + log_tail());
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", "") != "page") continue;
      auto attached = call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}, false, deadline);
      if (!attached) return qm::fail("cannot attach to the page: " + attached.error().text);
      session_ = (*attached).value("sessionId", "");
      if (session_.empty()) return qm::fail("no session for the page");
      return qm::ok();
    }
    poll(nullptr, 0, 100);
  }
  return qm::fail("the browser showed no page in time\n" + log_tail());
}

qm::Result<json> Chromium::call(const std::string& method, json params, bool on_page, Clock::time_point deadline) {
  if (to_ < 0) return qm::fail("the browser is not running");
  int id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (on_page) msg["sessionId"] = session_;
  std::string text = msg.dump();
  text.push_back('\0');
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return qm::fail("the browser's pipe is closed");
    done += static_cast<std::size_t>(n);
  }
  // Replies and events come NUL-terminated; events and other replies are skipped.
  for (;;) {
    for (auto end = buf_.find('\0'); end != std::string::npos; end = buf_.find('\0')) {
      auto reply = json::parse(buf_.substr(0, end), nullptr, false);
      buf_.erase(0, end + 1);
      if (!reply.is_object() || reply.value("id", -1) != id) continue;
      if (reply.contains("error")) return qm::fail(method + ": " + reply["error"].value("message", reply.dump()));
      return reply.value("result", json::object());
    }
    pollfd p{from_, POLLIN, 0};
    int left = ms_left(deadline);
    if (left == 0) return qm::fail(qm::ErrorKind::timed_out, method + ": no answer in time");
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return qm::fail("the browser closed its pipe");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

qm::Result<json> Chromium::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                true, deadline);
  if (!r) return std::unexpected(r.error());
  if (r->contains("exceptionDetails")) {
    const auto& d = (*r)["exceptionDetails"];
    std::string text = d.value("text", "exception");
    if (d.contains("exception") && d["exception"].contains("description"))
      text = d["exception"]["description"].get<std::string>();
    return qm::fail("page error: " + text);
  }
  const auto& result = (*r)["result"];
  return result.contains("value") ? result["value"] : json();
}

qm::Result<void> Chromium::navigate(const std::string& url, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto r = call("Page.navigate", {{"url", url}}, true, deadline);
  if (!r) return std::unexpected(r.error());
  return wait_loaded(url, deadline);
}

std::string Chromium::log_tail(std::size_t bytes) const {
  std::ifstream f(log_);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

void Chromium::stop() {
  if (to_ >= 0) close(to_), to_ = -1;
  if (from_ >= 0) close(from_), from_ = -1;
  if (pid_ > 0) {
    // Its renderers share its process group.
    kill(-pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (page_listener_ >= 0) {
    shutdown(page_listener_, SHUT_RDWR);
    if (page_thread_.joinable()) page_thread_.join();
    close(page_listener_);
    page_listener_ = -1;
  }
  // A profile is tens of megabytes; the log stays for the failure message.
  if (!log_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(log_.parent_path() / "profile", ec);
  }
}

}  // namespace qm_test
