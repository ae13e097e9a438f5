// Interop with a real browser: headless Chromium offers a data channel, the
// agent answers as the controlled side, and Chromium's ICE connection state
// must reach "connected"; and when the direct path dies under a live
// connection, both sides move to the agent's relay (coturn). The browser
// runs in a network namespace the test makes itself; the tests skip when
// they cannot (not root, no Chromium, no coturn or nftables).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "ice/agent.hpp"
#include "ice/random.hpp"
#include "base/runtime.hpp"
#include "ice/url.hpp"
#include "tests/rtc/browser/coturn.hpp"
#include "tests/support/chromium.hpp"

using namespace ice;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Evaluates one expression in the page; {"ok":..., "value"/"error":...}.
json evaluate(qm_test::Chromium& page, const std::string& expr, std::chrono::milliseconds limit = 30s) {
  auto r = page.evaluate(expr, limit);
  if (!r) return json{{"ok", false}, {"error", r.error().text}};
  return json{{"ok", true}, {"value", *r}};
}

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string value_of(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  return {};
}

std::string fake_fingerprint() {
  std::array<std::uint8_t, 32> b;
  random_fill(b);
  std::string out;
  char hex[4];
  for (auto x : b) {
    std::snprintf(hex, sizeof hex, "%02X", x);
    if (!out.empty()) out += ':';
    out += hex;
  }
  return out;
}

const char* kMakeOffer = R"JS((async () => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.candidate); };
  pc.createDataChannel('vell-input');
  await pc.setLocalDescription();
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 8000);
  });
  return { sdp: pc.localDescription.sdp, cands: window.cands };
})())JS";

const char* kWaitConnected = R"JS(new Promise((r) => {
  const done = () => ['connected', 'completed', 'failed'].includes(pc.iceConnectionState);
  if (done()) return r(pc.iceConnectionState);
  pc.oniceconnectionstatechange = () => { if (done()) r(pc.iceConnectionState); };
  setTimeout(() => r(pc.iceConnectionState), 20000);
}))JS";

void run_inside_namespace() {
  qm_test::Chromium cdp;
  auto dir = std::filesystem::temp_directory_path() / ("qm-ice-browser-" + std::to_string(getpid()));
  auto started = cdp.start(dir);
  ASSERT_TRUE(started) << started.error().text;

  auto offer = evaluate(cdp, kMakeOffer);
  ASSERT_EQ(offer["ok"], true) << offer.dump();
  std::string sdp = offer["value"]["sdp"];
  auto lines = sdp_lines(sdp);
  std::string remote_ufrag = value_of(lines, "a=ice-ufrag:"), remote_pwd = value_of(lines, "a=ice-pwd:");
  std::string mid = value_of(lines, "a=mid:");
  ASSERT_FALSE(remote_ufrag.empty());

  // Every candidate line Chromium produced parses: the SDP ones and the
  // trickled ones (those carry ufrag, network-id and network-cost as well).
  std::vector<CandidatePtr> remotes;
  std::vector<std::string> texts;
  for (auto& l : lines)
    if (l.rfind("a=candidate:", 0) == 0) texts.push_back(l.substr(12));
  for (auto& c : offer["value"]["cands"]) {
    std::string t = c;
    EXPECT_EQ(t.rfind("candidate:", 0), 0u);
    texts.push_back(t.substr(10));
  }
  ASSERT_FALSE(texts.empty()) << sdp;
  bool saw_tcp = false;
  for (auto& t : texts) {
    auto r = candidate::parse_candidate_line(t);
    ASSERT_TRUE(r) << t << ": " << r.error().display();
    saw_tcp |= (*r)->network_type() == NetworkType::Tcp4;
    remotes.push_back(candidate::new_candidate_handle(std::move(*r)));
  }
  EXPECT_TRUE(saw_tcp) << offer.dump();

  auto rt = qm::Runtime::create(2);
  ASSERT_TRUE(rt);
  auto& r = **rt;
  IceAgentConfig cfg;
  cfg.network_types = {NetworkType::Udp4};
  cfg.candidate_types = {CandidateType::Host};
  cfg.mdns_mode = MdnsMode::QueryOnly;
  auto made = r.block_on(agent::new_agent(cfg));
  ASSERT_TRUE(made) << made.error().display();
  auto a = *made;
  qm::Chan<CandidatePtr> gathered(r.executor());
  agent::set_candidate_handler(a, [gathered](CandidatePtr c) -> qm::Task<void> {
    if (c) gathered.send(c);
    else gathered.close();
    co_return;
  });
  ASSERT_TRUE(agent::gather_candidates(a));
  std::vector<std::string> ours;
  r.block_on([&]() -> qm::Task<void> {
    while (auto c = co_await qm::within(qm::real_clock(), 10s, gathered.recv())) {
      if (!*c) break;
      ours.push_back(candidate::marshal(***c));
    }
  }());
  ASSERT_FALSE(ours.empty()) << "no host candidate on the test addresses";
  auto [ufrag, pwd] = r.block_on(agent::local_credentials(a));

  std::string answer = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  answer += "a=group:BUNDLE " + mid + "\r\na=msid-semantic: WMS\r\n";
  answer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  answer += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
  answer += "a=fingerprint:sha-256 " + fake_fingerprint() + "\r\na=setup:active\r\n";
  answer += "a=mid:" + mid + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  for (auto& c : ours) answer += "a=candidate:" + c + "\r\n";
  answer += "a=end-of-candidates\r\n";

  std::optional<IceResult<AgentConnPtr>> accepted;
  qm::Chan<char> cancel(r.executor());
  asio::co_spawn(
      r.executor(),
      [&]() -> qm::Task<void> { accepted = co_await agent_transport::accept(a, cancel, remote_ufrag, remote_pwd); },
      asio::detached);
  for (auto& c : remotes) agent::add_remote_candidate(a, c);

  auto set = evaluate(cdp, "pc.setRemoteDescription({type: 'answer', sdp: " + json(answer).dump() + "}).then(() => 'ok')");
  ASSERT_EQ(set["ok"], true) << set.dump() << "\n" << answer;
  auto state = evaluate(cdp, kWaitConnected, 30s);
  EXPECT_EQ(state["value"], "connected") << state.dump();

  bool ours_connected = r.block_on([&]() -> qm::Task<bool> {
    for (int i = 0; i < 100 && !accepted; ++i) co_await qm::real_clock().sleep_for(100ms);
    co_return accepted.has_value() && accepted->has_value();
  }());
  EXPECT_TRUE(ours_connected);
  EXPECT_EQ(a->connection_state(), ConnectionState::Connected);
  if (auto p = a->selected_pair()) std::printf("selected: %s <-> %s\n", p->local->display().c_str(), p->remote->display().c_str());
  cancel.close();
  r.block_on([&]() -> qm::Task<void> { (void)co_await agent::close(a); }());
}

// Every direct UDP path between the namespace's addresses is dropped on the
// way in; what goes to or comes from the relay (its port, and its relayed
// ports, which sit below Linux's ephemeral range) passes.
constexpr const char* kCutDirectPaths = R"(table inet qmcut {
  chain in {
    type filter hook input priority 0; policy accept;
    udp sport 3478 accept
    udp dport 3478 accept
    udp sport 20000-20100 accept
    udp dport 20000-20100 accept
    meta l4proto udp drop
  }
}
)";

const char* kSelectedPair = R"JS((async () => {
  const stats = await pc.getStats();
  let id;
  stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) id = s.selectedCandidatePairId; });
  const p = id && stats.get(id);
  if (!p) return {};
  return {local: stats.get(p.localCandidateId).candidateType, remote: stats.get(p.remoteCandidateId).candidateType,
          state: pc.iceConnectionState};
})())JS";

void run_path_change(const std::filesystem::path& dir) {
  qm_test::Coturn relay;
  auto relay_up = relay.start(dir);
  ASSERT_TRUE(relay_up.empty()) << relay_up;
  qm_test::Chromium cdp;
  auto started = cdp.start(dir);
  ASSERT_TRUE(started) << started.error().text;
  // The viewer knows no relay: after the cut its only way is to the agent's.
  auto offer = evaluate(cdp, kMakeOffer);
  ASSERT_EQ(offer["ok"], true) << offer.dump();
  auto lines = sdp_lines(offer["value"]["sdp"]);
  std::string remote_ufrag = value_of(lines, "a=ice-ufrag:"), remote_pwd = value_of(lines, "a=ice-pwd:");
  std::string mid = value_of(lines, "a=mid:");
  std::vector<CandidatePtr> remotes;
  for (auto& l : lines)
    if (l.rfind("a=candidate:", 0) == 0)
      if (auto c = candidate::parse_candidate_line(l.substr(12))) remotes.push_back(candidate::new_candidate_handle(std::move(*c)));
  for (auto& c : offer["value"]["cands"])
    if (auto p = candidate::parse_candidate_line(std::string(c).substr(10)))
      remotes.push_back(candidate::new_candidate_handle(std::move(*p)));

  auto rt = qm::Runtime::create(2);
  ASSERT_TRUE(rt);
  auto& r = **rt;
  IceAgentConfig cfg;
  cfg.network_types = {NetworkType::Udp4};
  cfg.candidate_types = {CandidateType::Host, CandidateType::Relay};
  cfg.mdns_mode = MdnsMode::QueryOnly;
  auto url = url::parse_url(std::string("turn:") + qm_test::kRelay + ":3478?transport=udp");
  ASSERT_TRUE(url);
  url->username = qm_test::kRelayUser;
  url->password = qm_test::kRelayPassword;
  cfg.urls.push_back(*url);
  auto made = r.block_on(agent::new_agent(cfg));
  ASSERT_TRUE(made) << made.error().display();
  auto a = *made;
  qm::Chan<CandidatePtr> gathered(r.executor());
  agent::set_candidate_handler(a, [gathered](CandidatePtr c) -> qm::Task<void> {
    if (c) gathered.send(c);
    else gathered.close();
    co_return;
  });
  std::mutex mu;
  std::vector<std::string> paths;  // the local candidate type of every pair the agent selected
  agent::set_pair_handler(a, [&](CandidatePtr l, CandidatePtr) -> qm::Task<void> {
    std::lock_guard lk(mu);
    paths.emplace_back(to_string(l->candidate_type()));
    co_return;
  });
  ASSERT_TRUE(agent::gather_candidates(a));
  std::vector<std::string> ours;
  r.block_on([&]() -> qm::Task<void> {
    while (auto c = co_await qm::within(qm::real_clock(), 10s, gathered.recv())) {
      if (!*c) break;
      ours.push_back(candidate::marshal(***c));
    }
  }());
  ASSERT_TRUE(std::any_of(ours.begin(), ours.end(), [](auto& c) { return c.find(" typ relay") != std::string::npos; }))
      << "no relay candidate\n" << relay.log_tail();
  auto [ufrag, pwd] = r.block_on(agent::local_credentials(a));
  std::string answer = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  answer += "a=group:BUNDLE " + mid + "\r\na=msid-semantic: WMS\r\n";
  answer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  answer += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
  answer += "a=fingerprint:sha-256 " + fake_fingerprint() + "\r\na=setup:active\r\n";
  answer += "a=mid:" + mid + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  for (auto& c : ours) answer += "a=candidate:" + c + "\r\n";
  answer += "a=end-of-candidates\r\n";

  std::optional<IceResult<AgentConnPtr>> accepted;
  qm::Chan<char> cancel(r.executor());
  asio::co_spawn(
      r.executor(),
      [&]() -> qm::Task<void> { accepted = co_await agent_transport::accept(a, cancel, remote_ufrag, remote_pwd); },
      asio::detached);
  for (auto& c : remotes) agent::add_remote_candidate(a, c);
  auto set = evaluate(cdp, "pc.setRemoteDescription({type: 'answer', sdp: " + json(answer).dump() + "}).then(() => 'ok')");
  ASSERT_EQ(set["ok"], true) << set.dump();
  auto state = evaluate(cdp, kWaitConnected, 30s);
  ASSERT_EQ(state["value"], "connected") << state.dump();
  auto local_type = [&]() -> std::string {
    auto p = a->selected_pair();
    return p ? std::string(to_string(p->local->candidate_type())) : "";
  };
  auto wait_for = [&](auto pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return accepted.has_value(); }, 10s));
  ASSERT_TRUE(*accepted);
  // Settle on the direct path first: the browser nominates the best pair.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(local_type(), "host") << "the session did not start on the direct path";
  auto before = evaluate(cdp, kSelectedPair);
  EXPECT_EQ(before["value"]["remote"], "host") << before.dump();

  auto rules = dir / "cut.nft";
  {
    std::FILE* f = std::fopen(rules.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(kCutDirectPaths, f);
    std::fclose(f);
  }
  ASSERT_TRUE(qm_test::run_command("nft -f " + rules.string())) << "nftables cannot filter in this namespace";
  auto cut = std::chrono::steady_clock::now();
  // The browser finds the direct path dead and nominates the pair through
  // the agent's relay; the agent goes with it.
  bool moved = wait_for([&] { return local_type() == "relay"; }, 40s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut);
  EXPECT_TRUE(moved) << "the agent stayed on " << local_type() << "\n" << cdp.log_tail();
  if (moved) std::printf("moved to the relay %lld ms after the cut\n", static_cast<long long>(took.count()));
  // Still alive there well past the time a dead path takes to fail.
  std::this_thread::sleep_for(moved ? 35s : 0s);
  EXPECT_EQ(local_type(), "relay");
  EXPECT_EQ(a->connection_state(), ConnectionState::Connected);
  auto after = evaluate(cdp, kSelectedPair);
  EXPECT_EQ(after["value"]["remote"], "relay") << after.dump();
  EXPECT_EQ(after["value"]["state"], "connected") << after.dump();
  {
    std::lock_guard lk(mu);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths.front(), "host");
    EXPECT_EQ(paths.back(), "relay");
  }
  cancel.close();
  r.block_on([&]() -> qm::Task<void> { (void)co_await agent::close(a); }());
}

}  // namespace

TEST(Browser, ChromiumConnectsToTheControlledAgent) {
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  run_inside_namespace();
}

TEST(Browser, WhenTheDirectPathDiesBothSidesMoveToTheRelay) {
  if (auto why = qm_test::chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::relay_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = qm_test::enter_test_network(); !why.empty()) GTEST_SKIP() << why;
  auto dir = std::filesystem::temp_directory_path() / ("qm-ice-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  run_path_change(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
