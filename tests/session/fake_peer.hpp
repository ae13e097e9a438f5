#pragma once
// A scripted peer connection and a rig that runs sessions on a hand-driven
// clock, records what they print and send, and plays the website.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"
#include "src/session/session.hpp"
#include "src/session/shared_stream.hpp"
#include "src/session/teardown.hpp"
#include "tests/support/waits.hpp"

namespace session_test {

using namespace std::chrono_literals;
namespace asio = qm::asio;

class FakePeer final : public peer::Peer {
 public:
  explicit FakePeer(qm::Clock* c) : clock(c) {}
  std::mutex mu;
  std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> cand_h;
  std::function<qm::Task<void>(rtc::CandidatePairRecord)> pair_h;
  std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> dc_h;
  std::function<qm::Task<void>(rtc::PeerConnectionState)> state_h;
  std::vector<std::string> tracks;  // stream ids, in the order added
  std::set<std::string> refuse_tracks;
  std::optional<std::string> remote;
  bool refuse_remote = false;
  bool no_local = false;
  std::string answer = "v=0\r\na=candidate:1 1 udp 5 198.18.0.1 5000 typ host\r\n";
  std::vector<rtc::IceCandidateInit> added;
  std::atomic<rtc::PeerConnectionState> state{rtc::PeerConnectionState::new_};
  std::optional<rtc::CandidatePairRecord> pair;
  std::vector<conninfo::Fingerprint> fingerprints;
  qm::Bytes der;
  bool close_hangs = false;
  std::atomic<int> closes{0};
  qm::Clock* clock;

  void on_local_candidate(std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> h) override {
    std::lock_guard lk(mu);
    cand_h = std::move(h);
  }
  void on_selected_pair(std::function<qm::Task<void>(rtc::CandidatePairRecord)> h) override {
    std::lock_guard lk(mu);
    pair_h = std::move(h);
  }
  void on_data_channel(std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> h) override {
    std::lock_guard lk(mu);
    dc_h = std::move(h);
  }
  void on_state(std::function<qm::Task<void>(rtc::PeerConnectionState)> h) override {
    std::lock_guard lk(mu);
    state_h = std::move(h);
  }
  qm::Result<std::shared_ptr<rtc::RtpSender>> add_track(std::shared_ptr<rtc::SampleTrack> t) override {
    std::lock_guard lk(mu);
    if (refuse_tracks.contains(t->stream_id())) return qm::fail("no room for " + t->stream_id());
    tracks.push_back(t->stream_id());
    return std::shared_ptr<rtc::RtpSender>();
  }
  qm::Task<qm::Result<void>> set_remote_offer(std::string sdp) override {
    std::lock_guard lk(mu);
    if (refuse_remote) co_return qm::fail("the offer does not parse");
    remote = std::move(sdp);
    co_return qm::ok();
  }
  qm::Task<qm::Result<std::string>> create_answer() override { co_return answer; }
  // What the agent gathers while the answer is being applied, handed to the
  // candidate handler before set_local_answer returns.
  std::vector<std::optional<rtc::CandidateRecord>> gathered_on_answer;
  qm::Task<qm::Result<void>> set_local_answer(std::string) override {
    std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> h;
    std::vector<std::optional<rtc::CandidateRecord>> gathered;
    {
      std::lock_guard lk(mu);
      h = cand_h;
      gathered = gathered_on_answer;
    }
    if (h)
      for (auto& c : gathered) co_await h(c);
    co_return qm::ok();
  }
  std::optional<std::string> local_sdp() const override {
    if (no_local) return std::nullopt;
    return answer;
  }
  qm::Task<qm::Result<void>> add_ice_candidate(rtc::IceCandidateInit c) override {
    std::lock_guard lk(mu);
    if (!remote) co_return qm::fail("no remote description");
    added.push_back(std::move(c));
    co_return qm::ok();
  }
  rtc::PeerConnectionState connection_state() const override { return state.load(); }
  qm::Task<std::optional<rtc::CandidatePairRecord>> selected_pair() override {
    std::lock_guard lk(mu);
    co_return pair;
  }
  std::vector<conninfo::Fingerprint> local_fingerprints() const override { return fingerprints; }
  qm::Task<qm::Bytes> remote_certificate() override { co_return der; }
  qm::Task<qm::Result<void>> close() override {
    ++closes;
    if (close_hangs) co_await clock->sleep_for(24h);
    co_return qm::ok();
  }

  std::vector<std::string> added_texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : added) out.push_back(c.candidate);
    return out;
  }
};

class Lines {
 public:
  void add(std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
  }
  std::size_t count(std::string_view part) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using test_support::wait_until;

inline std::atomic<int> capture_starts{0};

struct Rig {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  qm::ManualClock clock;
  Lines err, out;
  std::mutex mu;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<std::vector<rtc::IceServer>> plans;
  bool refuse_relay = false;
  std::function<void(FakePeer&)> script;

  Rig() {
    auto& env = peer::session_env();
    env.clock = &clock;
    env.err_line = [this](std::string_view l) { err.add(l); };
    env.out_line = [this](std::string_view l) { out.add(l); };
    env.make_peer = [this](const peer::PeerPlan& p, asio::any_io_executor) -> qm::Result<std::shared_ptr<peer::Peer>> {
      std::lock_guard lk(mu);
      plans.push_back(p.config.ice_servers);
      if (refuse_relay && p.config.ice_servers.size() > 1) return qm::fail("a relay URL does not parse");
      auto fp = std::make_shared<FakePeer>(&clock);
      if (script) script(*fp);
      peers.push_back(fp);
      return fp;
    };
    peer::set_capture_body([](capture::CaptureArgs a) {
      ++capture_starts;
      while (!a.stop->load()) std::this_thread::sleep_for(1ms);
    });
  }
  ~Rig() {
    // Each session's close watch ends with the resource line.
    std::size_t n = 0;
    {
      std::lock_guard lk(mu);
      n = peers.size();
    }
    wait_until([&] { return err.count("Quillmere process after a viewer session") >= n; }, 5s);
    rt->shutdown();
    peer::session_env() = peer::SessionEnv();
  }

  std::shared_ptr<FakePeer> peer(std::size_t i = 0) {
    std::lock_guard lk(mu);
    return i < peers.size() ? peers[i] : nullptr;
  }

  // One session and the website's two ends of its channels.
  struct Viewer {
    qm::Chan<std::string> in;
    qm::Chan<std::string> out;
    std::optional<qm::Sender<std::string>> to_session;
    peer::SessionTask task;
    void send(const std::string& t) { to_session->send(t); }
    void let_go() { to_session.reset(); }
    std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
      std::optional<std::string> t;
      wait_until([&] { return (t = out.try_recv()).has_value(); }, limit);
      return t;
    }
  };

  std::unique_ptr<Viewer> start(std::function<void(peer::ViewerSessionArgs&)> tweak = nullptr) {
    auto ex = rt->executor();
    auto v = std::make_unique<Viewer>(Viewer{qm::Chan<std::string>(ex), qm::Chan<std::string>(ex), std::nullopt, {}});
    v->to_session.emplace(v->in);
    peer::ViewerSessionArgs a(ex);
    a.signals_in = v->in;
    a.signals_out = qm::Sender<std::string>(v->out);
    a.stun_urls = {"stun:stun.example.net:19302"};
    if (tweak) tweak(a);
    v->task = peer::SessionTask::spawn(ex, peer::session_task(std::move(a)));
    return v;
  }

  // Waits until every task has come to rest on the clock (`n` sleepers).
  void settle(std::size_t n = 1) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(wait_until([&] { return clock.sleepers() >= n; })) << "sleepers: " << clock.sleepers();
    std::this_thread::sleep_for(10ms);
  }

  void fire_state(FakePeer& p, rtc::PeerConnectionState s) {
    p.state = s;
    std::function<qm::Task<void>(rtc::PeerConnectionState)> h;
    {
      std::lock_guard lk(p.mu);
      h = p.state_h;
    }
    ASSERT_TRUE(h);
    auto f = asio::co_spawn(rt->executor(), h(s), asio::use_future);
    f.get();
  }
  void fire_candidate(FakePeer& p, rtc::CandidateRecord c) {
    std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> h;
    {
      std::lock_guard lk(p.mu);
      h = p.cand_h;
    }
    ASSERT_TRUE(h);
    std::optional<rtc::CandidateRecord> arg(std::move(c));
    asio::co_spawn(rt->executor(), h(std::move(arg)), asio::use_future).get();
  }
  bool finished(Viewer& v, std::chrono::milliseconds limit = 5s) {
    return wait_until([&] { return v.task.finished(); }, limit);
  }
};

inline std::string offer_text(const std::string& sdp = "v=0\r\na=rtcp-fb:96 goog-remb\r\n") {
  nlohmann::json j = {{"type", "webrtc_offer"}, {"offer", {{"sdp", sdp}}}};
  return j.dump();
}
inline std::string candidate_msg(const std::string& c) {
  nlohmann::json j = {{"type", "webrtc_ice_candidate"}, {"candidate", {{"candidate", c}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
  return j.dump();
}

inline rtc::CandidateRecord host_record(const std::string& addr, std::uint16_t port) {
  rtc::CandidateRecord r;
  r.foundation = "1";
  r.priority = 2130706431;
  r.address = addr;
  r.port = port;
  r.type = "host";
  return r;
}
inline rtc::CandidateRecord srflx_record(const std::string& addr, std::uint16_t port) {
  rtc::CandidateRecord r = host_record(addr, port);
  r.foundation = "4";
  r.priority = 1694498815;
  r.type = "srflx";
  r.related_address = "198.18.0.1";
  r.related_port = 5000;
  return r;
}
inline rtc::CandidateRecord relay_record(const std::string& addr, std::uint16_t port) {
  rtc::CandidateRecord r = host_record(addr, port);
  r.foundation = "7";
  r.priority = 16777215;
  r.type = "relay";
  r.related_address = "198.18.0.1";
  r.related_port = 5000;
  return r;
}

}  // namespace session_test
