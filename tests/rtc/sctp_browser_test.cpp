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
#include "tests/support/chromium.hpp"
#include "tests/support/waits.hpp"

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
// Sends n texts at once; the test watches the replies come in and then
// checks their order.
window.many = (n) => {
  replies = [];
  for (let i = 0; i < n; i++) dc.send(String(i));
  return true;
};
window.count = () => replies.length;
window.inOrder = (n) => {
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

bool can_run(std::string& why) {
  why = qm_test::chromium_missing();
  if (why.empty()) why = qm_test::enter_test_network();
  return why.empty();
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

using test_support::wait_until;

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
  qm_test::Chromium page;
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    page.stop();
    (void)rt->block_on(pc->close());
    http.stop();
    rt->block_on(qm::real_clock().sleep_for(100ms));
    rt->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};
  auto started = page.start(dir, "http://127.0.0.1:" + std::to_string(http.port()) + "/");
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(wait_until([&] {
    auto r = page.evaluate("typeof window.start", 5s);
    return r && *r == "function";
  }, 20s, 10ms)) << "the page did not load";

  // Offer and answer.
  auto offer = page.evaluate("start()");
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
  auto opened = page.evaluate("answer(" + json(*answer).dump() + ")");
  ASSERT_TRUE(opened) << opened.error().text << "\nanswer:\n" << *answer;
  EXPECT_EQ((*opened)["open"], "open");
  EXPECT_EQ((*opened)["max"], 262144) << "Chromium read our a=max-message-size";
  ASSERT_TRUE(wait_until([&] { return seen->find("vell-input") != nullptr; }, 5s, 10ms));
  EXPECT_EQ(seen->find("vell-input")->stream_id(), (*opened)["id"].get<int>());

  // 10,000 texts arrive in order, each answered, the answers in order too.
  // The host answers them one after another, so how long all of them take
  // is the machine's speed times 10,000; what this test holds the host to is
  // that the answers keep coming: a flow control that leaves the viewer
  // waiting on a closed window or a backed-off timer shows as seconds
  // without a single answer. The overall bound only ends a hopeless wait.
  constexpr int kMany = 10000;
  constexpr auto kStall = 5s;
  constexpr auto kManyLimit = 180s;
  auto sent_at = std::chrono::steady_clock::now();
  auto many = page.evaluate("many(" + std::to_string(kMany) + ")");
  ASSERT_TRUE(many) << many.error().text;
  {
    int got = 0;
    auto last_change = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest_gap{0};
    while (got < kMany) {
      std::this_thread::sleep_for(50ms);
      auto n = page.evaluate("count()", 10s);
      ASSERT_TRUE(n) << n.error().text;
      auto now = std::chrono::steady_clock::now();
      ASSERT_LT(now - sent_at, kManyLimit) << got << " of " << kMany << " answers";
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change);
      longest_gap = std::max(longest_gap, gap);
      if (n->get<int>() > got) {
        got = n->get<int>();
        last_change = now;
        continue;
      }
      ASSERT_LT(gap, kStall) << "no answer for " << gap.count() << " ms after " << got << " of " << kMany;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
    std::printf("%d round trips in %lld ms, the longest wait for an answer %lld ms\n", kMany,
                static_cast<long long>(took.count()), static_cast<long long>(longest_gap.count()));
  }
  auto order = page.evaluate("inOrder(" + std::to_string(kMany) + ")");
  ASSERT_TRUE(order) << order.error().text;
  EXPECT_EQ((*order)["ok"], true) << order->dump();
  {
    std::lock_guard lk(seen->mu);
    auto& t = seen->texts["vell-input"];
    ASSERT_EQ(t.size(), static_cast<std::size_t>(kMany));
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(t[i], std::to_string(i)) << "position " << i;
  }

  // The largest input the host handles, a binary message, and one larger
  // than the advertised size (the browser refuses it) with the channel
  // still working afterwards.
  auto big = page.evaluate("one('y'.repeat(65536))");
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(*big, "len:65536");
  auto most = page.evaluate("one('z'.repeat(262144))");
  ASSERT_TRUE(most) << most.error().text;
  EXPECT_EQ(*most, "len:262144");
  auto bin = page.evaluate("one(new Uint8Array([1, 2, 3]))");
  ASSERT_TRUE(bin) << bin.error().text;
  EXPECT_EQ(*bin, "bin:3");
  auto refused = page.evaluate("tooBig(262145)");
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_NE(*refused, "sent");
  std::printf("channel %s; oversized send: %s\n", opened->dump().c_str(), refused->dump().c_str());
  auto after = page.evaluate("one('after')");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, "rafter");
  EXPECT_EQ(seen->find("vell-input")->state(), DataChannel::State::open);

  // The viewer closes a channel.
  auto second = page.evaluate("open2('second')");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "rhello");
  ASSERT_TRUE(page.evaluate("close2('second')"));
  auto closed = page.evaluate("closed2('second')");
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(*closed, "closed");
  EXPECT_TRUE(wait_until([&] { return seen->closed("second") == 1; }, 10s));

  // The host closes a channel.
  auto third = page.evaluate("open2('third')");
  ASSERT_TRUE(third) << third.error().text;
  ASSERT_TRUE(wait_until([&] { return seen->find("third") != nullptr; }, 5s));
  seen->find("third")->close();
  closed = page.evaluate("closed2('third')");
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(*closed, "closed");
  EXPECT_TRUE(wait_until([&] { return seen->closed("third") == 1; }, 10s));
  auto late = rt->block_on(seen->find("third")->send_text("late"));
  EXPECT_FALSE(late);

  // The first channel is untouched by both.
  auto still = page.evaluate("one('still')");
  ASSERT_TRUE(still) << still.error().text;
  EXPECT_EQ(*still, "rstill");

  // The viewer leaves: its channel ends on the host.
  ASSERT_TRUE(page.evaluate("stop()"));
  EXPECT_TRUE(wait_until([&] { return seen->closed("vell-input") == 1; }, 15s));
}

}  // namespace
