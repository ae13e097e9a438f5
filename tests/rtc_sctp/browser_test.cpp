// Headless Chromium as the viewer opens the "vell-input" data channel on a
// peer connection of ours (the host's own ICE agent, DTLS and SCTP) and is
// driven over the DevTools protocol. Everything runs inside a network
// namespace this test makes, so nothing leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtc/ice_agent.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sctp.hpp"
#include "base/runtime.hpp"
#include "tests/rtc/browser/http_server.hpp"
#include "tests/rtc/fixtures.hpp"

using namespace rtc;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The page only defines the viewer's steps; the test calls them in turn.
const char* kPage = R"HTML(<!doctype html>
<html><body><script>
let pc, dc, replies = [];
const extra = {};
const wait = (pred, ms) => new Promise((ok, no) => {
  const t0 = performance.now();
  const tick = () => {
    if (pred()) return ok(true);
    if (performance.now() - t0 > ms) return no(new Error('timed out'));
    setTimeout(tick, 5);
  };
  tick();
});
const text = (d) => typeof d === 'string' ? d : '<binary>';
window.start = async () => {
  pc = new RTCPeerConnection();
  dc = pc.createDataChannel('vell-input');
  dc.onmessage = (e) => replies.push(text(e.data));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 3000);
  });
  return pc.localDescription.sdp;
};
window.answer = async (sdp) => {
  await pc.setRemoteDescription({type: 'answer', sdp});
  await wait(() => dc.readyState === 'open', 20000);
  return {open: dc.readyState, id: dc.id, max: pc.sctp ? pc.sctp.maxMessageSize : -1};
};
// Sends n texts at once, then waits for the host's n replies, in order.
window.many = async (n) => {
  replies = [];
  for (let i = 0; i < n; i++) dc.send(String(i));
  await wait(() => replies.length >= n, 40000);
  for (let i = 0; i < n; i++) if (replies[i] !== 'r' + i) return {ok: false, at: i, got: replies[i]};
  return {ok: true};
};
window.one = async (what, reply) => {
  replies = [];
  dc.send(what);
  await wait(() => replies.length >= 1, 10000);
  return replies[0];
};
window.tooBig = (n) => {
  try { dc.send('x'.repeat(n)); return 'sent'; } catch (e) { return e.name; }
};
window.open2 = async (label) => {
  const c = pc.createDataChannel(label);
  extra[label] = {c, closed: false, replies: []};
  c.onclose = () => { extra[label].closed = true; };
  c.onmessage = (e) => extra[label].replies.push(text(e.data));
  await wait(() => c.readyState === 'open', 10000);
  c.send('hello');
  await wait(() => extra[label].replies.length >= 1, 10000);
  return extra[label].replies[0];
};
window.close2 = (label) => { extra[label].c.close(); return true; };
window.closed2 = async (label) => {
  await wait(() => extra[label].closed, 10000);
  return extra[label].c.readyState;
};
window.stop = () => { pc.close(); return true; };
</script></body></html>
)HTML";

class Child {
 public:
  ~Child() { stop(); }
  bool spawn(const std::vector<std::string>& args, const std::filesystem::path& log, bool pipes) {
    int in[2], out[2];
    if (pipes && (pipe(in) != 0 || pipe(out) != 0)) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (pipes) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
      } else if (lf >= 0) {
        dup2(lf, 1);
      }
      if (lf >= 0) dup2(lf, 2);
      std::vector<char*> argv;
      for (auto a : args) argv.push_back(strdup(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pipes) {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    return true;
  }
  void stop() {
    if (to_ >= 0) close(to_), to_ = -1;
    if (from_ >= 0) close(from_), from_ = -1;
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  // One line from the child's standard output, or none by the deadline.
  std::optional<std::string> line(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      auto n = read(from_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  bool write_line(const std::string& s) {
    std::string l = s + "\n";
    return ::write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// Evaluates page expressions through tests/browser/cdp.mjs.
class Page {
 public:
  bool open(const std::filesystem::path& dir) {
    std::string script = std::string(QM_SOURCE_DIR) + "/tests/browser/cdp.mjs";
    if (!node_.spawn({"node", "--experimental-websocket", script, "--port", "9222"}, dir / "node.log", true))
      return false;
    auto l = node_.line(std::chrono::steady_clock::now() + 20s);
    return l && json::parse(*l, nullptr, false).value("ready", false);
  }
  qm::Result<json> eval(const std::string& expr, std::chrono::seconds limit = 45s) {
    if (!node_.write_line(json(expr).dump())) return qm::fail("the DevTools driver is gone");
    auto l = node_.line(std::chrono::steady_clock::now() + limit);
    if (!l) return qm::fail("no answer from the page to: " + expr.substr(0, 60));
    auto j = json::parse(*l, nullptr, false);
    if (!j.is_object()) return qm::fail("unreadable answer: " + *l);
    if (!j.value("ok", false)) return qm::fail("page error: " + j.value("error", std::string("?")));
    return j.contains("value") ? j["value"] : json();
  }
  void close() { node_.stop(); }

 private:
  Child node_;
};

bool can_run(std::string& why) {
  if (geteuid() != 0) return why = "needs root for its own network namespace", false;
  if (access("/usr/bin/chromium", X_OK) != 0) return why = "chromium is not installed", false;
  if (std::system("command -v node >/dev/null 2>&1") != 0) return why = "node is not installed", false;
  if (access("/usr/bin/unshare", X_OK) != 0 && access("/bin/unshare", X_OK) != 0)
    return why = "unshare is not available", false;
  if (unshare(CLONE_NEWNET) != 0) return why = "a network namespace cannot be made here", false;
  // The agent skips loopback addresses: a test address on a veth link.
  if (std::system("ip link set lo up && ip link add qmv0 type veth peer name qmv1 && "
                  "ip addr add 198.18.0.1/24 dev qmv0 && ip addr add 198.18.0.2/24 dev qmv1 && "
                  "ip link set qmv0 up && ip link set qmv1 up") != 0)
    return why = "the namespace's links cannot be set up", false;
  return true;
}

// What the host side saw, per channel label.
struct Seen {
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::map<std::string, std::vector<std::string>> texts;  // short texts, in order
  std::map<std::string, std::size_t> largest;
  std::map<std::string, int> closes;
  std::shared_ptr<DataChannel> find(const std::string& label) {
    std::lock_guard lk(mu);
    for (auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
  int closed(const std::string& label) {
    std::lock_guard lk(mu);
    return closes[label];
  }
};

template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChromiumDataChannel, ViewerChannelCarriesOrderedTextsBothWaysAndClosesCleanly) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  auto rt = std::move(*qm::Runtime::create(4));
  auto seen = std::make_shared<Seen>();

  HandlerSet handlers;
  auto codecs = rtc_test::session_codecs(&handlers);
  FactoryOptions opts;
  opts.ice = ice_agent_factory();
  Factory factory(rt->executor(), TransportSettings{}, codecs, handlers, opts);
  auto pc_r = factory.create_peer_connection({});
  ASSERT_TRUE(pc_r) << pc_r.error().text;
  auto pc = *pc_r;

  // Like the session: every channel is accepted, each gets its own handler,
  // and a handler answers on the channel the message came on.
  pc->on_data_channel([seen](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
    std::weak_ptr<DataChannel> weak = ch;
    std::string label = ch->label();
    ch->on_message([seen, weak, label](qm::Bytes d, bool is_text) -> qm::Task<void> {
      // Some asynchronous work before the answer, as real handlers have.
      co_await qm::asio::post(co_await qm::asio::this_coro::executor, qm::asio::use_awaitable);
      std::string reply;
      {
        std::lock_guard lk(seen->mu);
        auto& big = seen->largest[label];
        big = std::max(big, d.size());
        if (!is_text) reply = "bin:" + std::to_string(d.size());
        else if (d.size() > 64) reply = "len:" + std::to_string(d.size());
        else {
          std::string t(d.begin(), d.end());
          seen->texts[label].push_back(t);
          reply = "r" + t;
        }
      }
      if (auto c = weak.lock()) (void)co_await c->send_text(reply);
    });
    ch->on_close([seen, label] {
      std::lock_guard lk(seen->mu);
      seen->closes[label]++;
    });
    std::lock_guard lk(seen->mu);
    seen->channels.push_back(ch);
    co_return;
  });
  qm::Chan<int> gathered(rt->executor());
  pc->on_ice_candidate([gathered](std::optional<CandidateRecord> c) -> qm::Task<void> {
    if (!c) gathered.close();
    co_return;
  });

  rtc_test::HttpServer http(rt->executor(), [](std::string method, std::string path,
                                               std::string) -> qm::Task<rtc_test::HttpReply> {
    if (method == "GET" && path == "/") co_return rtc_test::HttpReply{200, "text/html; charset=utf-8", kPage};
    co_return rtc_test::HttpReply{404, "text/plain", "not here"};
  });
  http.start();

  auto dir = std::filesystem::temp_directory_path() / ("quillmere-dc-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "profile");
  Child chromium;
  Page page;
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    page.close();
    chromium.stop();
    (void)rt->block_on(pc->close());
    http.stop();
    rt->block_on(qm::real_clock().sleep_for(100ms));
    rt->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};
  ASSERT_TRUE(chromium.spawn({"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--no-sandbox", "--user-data-dir=" + (dir / "profile").string(),
                              "--remote-debugging-port=9222", "--allow-loopback-in-peer-connection",
                              "--use-fake-ui-for-media-stream", "http://127.0.0.1:" + std::to_string(http.port()) + "/"},
                             dir / "chromium.log", false));
  ASSERT_TRUE(page.open(dir)) << "the DevTools driver did not connect";
  ASSERT_TRUE(wait_until([&] {
    auto r = page.eval("typeof window.start", 5s);
    return r && *r == "function";
  }, 20s)) << "the page did not load";

  // Offer and answer.
  auto offer = page.eval("start()");
  ASSERT_TRUE(offer) << offer.error().text;
  auto desc = SessionDescription::offer(offer->get<std::string>());
  ASSERT_TRUE(desc) << desc.error().text;
  auto answer = rt->block_on([&]() -> qm::Task<qm::Result<std::string>> {
    if (auto r = co_await pc->set_remote_description(*desc); !r) co_return std::unexpected(r.error());
    auto a = co_await pc->create_answer();
    if (!a) co_return std::unexpected(a.error());
    if (auto r = co_await pc->set_local_description(*a); !r) co_return std::unexpected(r.error());
    (void)co_await qm::within(qm::real_clock(), 3s, gathered.recv());
    auto local = pc->local_description();
    if (!local) co_return qm::fail("no local description");
    co_return local->sdp();
  }());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_NE(answer->find("a=max-message-size:262144"), std::string::npos) << *answer;
  auto opened = page.eval("answer(" + json(*answer).dump() + ")");
  ASSERT_TRUE(opened) << opened.error().text << "\nanswer:\n" << *answer;
  EXPECT_EQ((*opened)["open"], "open");
  EXPECT_EQ((*opened)["max"], 262144) << "Chromium read our a=max-message-size";
  ASSERT_TRUE(wait_until([&] { return seen->find("vell-input") != nullptr; }, 5s));
  EXPECT_EQ(seen->find("vell-input")->stream_id(), (*opened)["id"].get<int>());

  // 10,000 texts arrive in order, each answered, the answers in order too.
  auto many = page.eval("many(10000)");
  ASSERT_TRUE(many) << many.error().text;
  EXPECT_EQ((*many)["ok"], true) << many->dump();
  {
    std::lock_guard lk(seen->mu);
    auto& t = seen->texts["vell-input"];
    ASSERT_EQ(t.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(t[i], std::to_string(i)) << "position " << i;
  }

  // The largest input the host handles, a binary message, and one larger
  // than the advertised size (the browser refuses it) with the channel
  // still working afterwards.
  auto big = page.eval("one('y'.repeat(65536))");
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(*big, "len:65536");
  auto most = page.eval("one('z'.repeat(262144))");
  ASSERT_TRUE(most) << most.error().text;
  EXPECT_EQ(*most, "len:262144");
  auto bin = page.eval("one(new Uint8Array([1, 2, 3]))");
  ASSERT_TRUE(bin) << bin.error().text;
  EXPECT_EQ(*bin, "bin:3");
  auto refused = page.eval("tooBig(262145)");
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_NE(*refused, "sent");
  std::printf("channel %s; oversized send: %s\n", opened->dump().c_str(), refused->dump().c_str());
  auto after = page.eval("one('after')");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, "rafter");
  EXPECT_EQ(seen->find("vell-input")->state(), DataChannel::State::open);

  // The viewer closes a channel.
  auto second = page.eval("open2('second')");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "rhello");
  ASSERT_TRUE(page.eval("close2('second')"));
  auto closed = page.eval("closed2('second')");
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(*closed, "closed");
  EXPECT_TRUE(wait_until([&] { return seen->closed("second") == 1; }, 10s));

  // The host closes a channel.
  auto third = page.eval("open2('third')");
  ASSERT_TRUE(third) << third.error().text;
  ASSERT_TRUE(wait_until([&] { return seen->find("third") != nullptr; }, 5s));
  seen->find("third")->close();
  closed = page.eval("closed2('third')");
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(*closed, "closed");
  EXPECT_TRUE(wait_until([&] { return seen->closed("third") == 1; }, 10s));
  auto late = rt->block_on(seen->find("third")->send_text("late"));
  EXPECT_FALSE(late);

  // The first channel is untouched by both.
  auto still = page.eval("one('still')");
  ASSERT_TRUE(still) << still.error().text;
  EXPECT_EQ(*still, "rstill");

  // The viewer leaves: its channel ends on the host.
  ASSERT_TRUE(page.eval("stop()"));
  EXPECT_TRUE(wait_until([&] { return seen->closed("vell-input") == 1; }, 15s));
}

}  // namespace
