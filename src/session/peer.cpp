#include "src/session/peer.hpp"

#include "src/site/site.hpp"

#include "rtc/ice_agent.hpp"

namespace peer {

namespace {

class RtcPeer final : public Peer {
 public:
  explicit RtcPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

  void on_local_candidate(std::function<qm::Task<void>(std::optional<rtc::CandidateRecord>)> h) override {
    pc_->on_ice_candidate(std::move(h));
  }
  void on_selected_pair(std::function<qm::Task<void>(rtc::CandidatePairRecord)> h) override {
    pc_->ice_transport().on_selected_candidate_pair_change(std::move(h));
  }
  void on_data_channel(std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> h) override {
    pc_->on_data_channel(std::move(h));
  }
  void on_state(std::function<qm::Task<void>(rtc::PeerConnectionState)> h) override {
    pc_->on_connection_state_change(std::move(h));
  }
  qm::Result<std::shared_ptr<rtc::RtpSender>> add_track(std::shared_ptr<rtc::SampleTrack> t) override {
    return pc_->add_track(std::move(t));
  }
  qm::Task<qm::Result<void>> set_remote_offer(std::string sdp) override {
    auto d = rtc::SessionDescription::offer(std::move(sdp));
    if (!d) co_return std::unexpected(d.error());
    auto desc = std::move(*d);
    co_return co_await pc_->set_remote_description(std::move(desc));
  }
  qm::Task<qm::Result<std::string>> create_answer() override {
    auto a = co_await pc_->create_answer();
    if (!a) co_return std::unexpected(a.error());
    co_return a->sdp();
  }
  qm::Task<qm::Result<void>> set_local_answer(std::string sdp) override {
    auto d = rtc::SessionDescription::answer(std::move(sdp));
    if (!d) co_return std::unexpected(d.error());
    auto desc = std::move(*d);
    co_return co_await pc_->set_local_description(std::move(desc));
  }
  std::optional<std::string> local_sdp() const override {
    auto d = pc_->local_description();
    if (!d) return std::nullopt;
    return d->sdp();
  }
  qm::Task<qm::Result<void>> add_ice_candidate(rtc::IceCandidateInit c) override {
    co_return co_await pc_->add_ice_candidate(std::move(c));
  }
  rtc::PeerConnectionState connection_state() const override { return pc_->connection_state(); }
  qm::Task<std::optional<rtc::CandidatePairRecord>> selected_pair() override {
    co_return co_await pc_->ice_transport().selected_pair();
  }
  std::vector<conninfo::Fingerprint> local_fingerprints() const override {
    std::vector<conninfo::Fingerprint> out;
    for (auto& c : pc_->dtls_transport().certificates())
      for (auto& f : c->fingerprints()) out.push_back(conninfo::Fingerprint{f.algorithm, f.value});
    return out;
  }
  qm::Task<qm::Bytes> remote_certificate() override { co_return co_await pc_->dtls_transport().remote_certificate(); }
  qm::Task<qm::Result<void>> close() override { co_return co_await pc_->close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

std::string describe(const rtc::CandidateRecord& c) {
  auto word = [](const std::string& w, std::initializer_list<const char*> known) {
    for (auto* k : known)
      if (w == k) return w;
    return std::string("Unspecified");
  };
  return word(c.protocol, {"udp", "tcp"}) + " " + word(c.type, {"host", "srflx", "prflx", "relay"}) + " " +
         c.address + ":" + std::to_string(c.port) + c.related_address;
}

}  // namespace

std::shared_ptr<Peer> wrap_peer_connection(std::shared_ptr<rtc::PeerConnection> pc) {
  return std::make_shared<RtcPeer>(std::move(pc));
}

namespace {

// Relays over TLS trust what the website connection trusts: the program's
// built-in roots (and, in test builds, the test anchor), never the system's.
std::shared_ptr<const ice::turns::RelayTls> relay_tls() {
  static const auto tls = [] {
    auto t = std::make_shared<ice::turns::RelayTls>();
    t->config = [] { return public_mode::tls_client_config(); };
    t->set_server_name = [](SSL* ssl, std::string_view host) { return public_mode::tls_set_server_name(ssl, host); };
    return std::shared_ptr<const ice::turns::RelayTls>(std::move(t));
  }();
  return tls;
}

}  // namespace

PeerMaker rtc_peer_maker() {
  return [](const PeerPlan& plan, qm::asio::any_io_executor ex) -> qm::Result<std::shared_ptr<Peer>> {
    rtc::FactoryOptions opts;
    rtc::IceAgentOptions ice;
    ice.relay_tls = relay_tls();
    opts.ice = rtc::ice_agent_factory(std::move(ice));
    rtc::Factory factory(ex, plan.settings, plan.codecs, plan.handlers, std::move(opts));
    auto pc = factory.create_peer_connection(plan.config);
    if (!pc) return std::unexpected(pc.error());
    return wrap_peer_connection(std::move(*pc));
  };
}

rtc::CodecParameters h264_registration() {
  rtc::CodecParameters p;
  p.capability.mime_type = "video/H264";
  p.capability.clock_rate = 90000;
  p.capability.channels = 0;
  p.capability.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  p.capability.rtcp_feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  p.payload_type = 109;
  return p;
}

rtc::CodecParameters opus_registration() {
  rtc::CodecParameters p;
  p.capability.mime_type = "audio/opus";
  p.capability.clock_rate = 48000;
  p.capability.channels = 2;
  p.capability.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  p.payload_type = 111;
  return p;
}

rtc::CodecCapability track_capability(rtc::MediaKind kind) {
  auto c = kind == rtc::MediaKind::video ? h264_registration().capability : opus_registration().capability;
  c.rtcp_feedback.clear();
  return c;
}

std::string pair_description(const rtc::CandidatePairRecord& p) {
  return "(local) " + describe(p.local) + " <-> (remote) " + describe(p.remote);
}

}  // namespace peer
