// Headless Chromium reaches the host through a coturn relay when a firewall
// in the test's own network namespace drops every direct packet between
// them: both ends know the relay, both offer all their candidates, and only
// a relay pair can carry the data channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/ice_agent.hpp"
#include "rtc/peer_connection.hpp"
#include "tests/rtc/browser/coturn.hpp"
#include "tests/rtc/browser/answer.hpp"
#include "tests/rtc/browser/http_server.hpp"
#include "tests/rtc/fixtures.hpp"
#include "tests/support/chromium.hpp"

using namespace rtc;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using qm_test::kRelay;
constexpr const char* kUser = qm_test::kRelayUser;
constexpr const char* kPassword = qm_test::kRelayPassword;

std::string viewer_page() {
  std::string servers = json::array({{{"urls", std::string("turn:") + kRelay + ":3478?transport=udp"},
                                      {"username", kUser},
                                      {"credential", kPassword}}})
                            .dump();
  return R"HTML(<!doctype html>
<html><body>
<script>
const log = (o) => fetch('/log', {method: 'POST', body: JSON.stringify(o)}).catch(() => {});
(async () => {
  const pc = new RTCPeerConnection({iceServers: )HTML" +
         servers + R"HTML(});
  pc.oniceconnectionstatechange = () => log({ice: pc.iceConnectionState});
  const dc = pc.createDataChannel('input');
  dc.onopen = () => dc.send('ping');
  dc.onmessage = async (e) => {
    let pair = {};
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'transport' && s.selectedCandidatePairId) pair.id = s.selectedCandidatePairId;
    });
    const stats = await pc.getStats();
    const p = stats.get(pair.id);
    if (p) {
      pair.local = stats.get(p.localCandidateId).candidateType;
      pair.remote = stats.get(p.remoteCandidateId).candidateType;
    }
    log({dc: e.data, pair});
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 5000);
  });
  const res = await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp});
  if (!res.ok) { log({error: 'offer refused: ' + await res.text()}); return; }
  await pc.setRemoteDescription({type: 'answer', sdp: await res.text()});
})().catch((e) => log({error: String(e)}));
</script>
</body></html>
)HTML";
}

struct Shared {
  std::mutex mu;
  std::vector<std::string> page_errors, page_states;
  std::string dc_reply, offer, answer;
  json page_pair;
};

TEST(ChromiumRelay, ConnectsThroughTheRelayWhenTheDirectPathIsBlocked) {
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::relay_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = std::filesystem::temp_directory_path() / ("quillmere-relay-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove_dir{dir};
  if (auto why = qm_test::block_direct_paths(dir); !why.empty()) GTEST_SKIP() << why;
  qm_test::Coturn coturn;
  if (auto why = coturn.start(dir); !why.empty()) FAIL() << why;

  auto deadline = std::chrono::steady_clock::now() + 45s;
  auto rt = std::move(*qm::Runtime::create(3));
  auto shared = std::make_shared<Shared>();

  HandlerSet handlers;
  auto codecs = rtc_test::session_codecs(&handlers);
  FactoryOptions opts;
  opts.ice = ice_agent_factory();
  Factory factory(rt->executor(), TransportSettings{}, codecs, handlers, opts);
  Configuration config;
  IceServer relay;
  relay.urls = {std::string("turn:") + kRelay + ":3478?transport=udp"};
  relay.username = kUser;
  relay.credential = kPassword;
  relay.credential_type = IceCredentialType::password;
  config.ice_servers.push_back(relay);
  auto pc_r = factory.create_peer_connection(config);
  ASSERT_TRUE(pc_r) << pc_r.error().text;
  auto pc = *pc_r;

  pc->on_data_channel([](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
    ch->on_message([ch](qm::Bytes data, bool) -> qm::Task<void> {
      (void)co_await ch->send_text("echo:" + std::string(data.begin(), data.end()));
    });
    co_return;
  });
  qm::Chan<int> gathered(rt->executor());
  std::vector<CandidateRecord> ours;
  pc->on_ice_candidate([&](std::optional<CandidateRecord> c) -> qm::Task<void> {
    if (!c) gathered.close();
    else ours.push_back(*c);
    co_return;
  });

  rtc_test::HttpServer http(rt->executor(), [&, shared](std::string method, std::string path,
                                                          std::string body) -> qm::Task<rtc_test::HttpReply> {
    if (method == "GET" && path == "/") co_return rtc_test::HttpReply{200, "text/html; charset=utf-8", viewer_page()};
    if (method == "POST" && path == "/log") {
      auto j = json::parse(body, nullptr, false);
      std::lock_guard lk(shared->mu);
      if (j.is_object() && j.contains("error")) shared->page_errors.push_back(j["error"].dump());
      if (j.is_object() && j.contains("ice")) shared->page_states.push_back(j["ice"].get<std::string>());
      if (j.is_object() && j.contains("dc")) {
        shared->dc_reply = j["dc"].get<std::string>();
        shared->page_pair = j["pair"];
      }
      co_return rtc_test::HttpReply{};
    }
    if (method == "POST" && path == "/offer") {
      {
        std::lock_guard lk(shared->mu);
        shared->offer = body;
      }
      // Relay gathering takes a round trip or two to coturn.
      auto reply = co_await rtc_test::answer_offer(pc, std::move(body), gathered, 5s);
      if (reply.status == 200) {
        std::lock_guard lk(shared->mu);
        shared->answer = reply.body;
      }
      co_return reply;
    }
    co_return rtc_test::HttpReply{404, "text/plain", "not here"};
  });
  http.start();

  qm_test::Chromium browser;
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    browser.stop();
    (void)rt->block_on(pc->close());
    http.stop();
    rt->block_on(qm::real_clock().sleep_for(100ms));
    rt->shutdown();
  }};
  auto started = browser.start(dir / "chromium", "http://127.0.0.1:" + std::to_string(http.port()) + "/");
  ASSERT_TRUE(started) << started.error().text;

  bool echoed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(shared->mu);
      if (!shared->dc_reply.empty() || !shared->page_errors.empty()) {
        echoed = !shared->dc_reply.empty();
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lk(shared->mu);
  std::string errs;
  for (auto& e : shared->page_errors) errs += e + "\n";
  for (auto& e : shared->page_states) errs += "ice: " + e + "\n";
  ASSERT_TRUE(echoed) << "no data-channel echo; page errors:\n" << errs << "offer:\n" << shared->offer << "answer:\n" << shared->answer
                      << "relay log:\n" << coturn.log_tail()
                      << "chromium log:\n" << browser.log_tail();
  EXPECT_EQ(shared->dc_reply, "echo:ping");
  bool relay_offered = false;
  for (auto& c : ours) relay_offered |= c.type == "relay";
  EXPECT_TRUE(relay_offered) << shared->answer;

  // Both ends settled on a pair with a relay in it: the direct pairs are dropped.
  auto pair = rt->block_on(pc->ice_transport().selected_pair());
  ASSERT_TRUE(pair.has_value());
  std::printf("host selected: %s %s:%u <-> %s %s:%u; page: %s\n", pair->local.type.c_str(),
              pair->local.address.c_str(), pair->local.port, pair->remote.type.c_str(), pair->remote.address.c_str(),
              pair->remote.port, shared->page_pair.dump().c_str());
  EXPECT_TRUE(pair->local.type == "relay" || pair->remote.type == "relay");
  EXPECT_TRUE(shared->page_pair.value("local", "") == "relay" || shared->page_pair.value("remote", "") == "relay")
      << shared->page_pair.dump();
}

}  // namespace
