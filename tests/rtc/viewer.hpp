#pragma once
// A minimal viewer built from the layer's own parts: it makes an offer,
// takes the answer, runs the DTLS server side over an in-memory connection,
// decrypts the host's RTP and sends RTCP back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/dtls.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/srtp.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "tests/support/packet_pipe.hpp"

namespace rtc_test {

using namespace boost::asio::experimental::awaitable_operators;

struct RtpPacket {
  rtc::RtpHeader header;
  qm::Bytes payload;
};

class TestViewer : public std::enable_shared_from_this<TestViewer> {
 public:
  TestViewer(qm::asio::any_io_executor ex, std::shared_ptr<MemConn> conn)
      : ex_(ex), conn_(std::move(conn)), out_(ex), rtp_(ex), rtcp_(ex), stop_(ex) {
    cert_ = *rtc::Certificate::generate();
    offered_cert_ = cert_;
  }

  // The certificate whose fingerprint goes into the offer (to test a mismatch).
  void offer_fingerprint_of(std::shared_ptr<rtc::Certificate> c) { offered_cert_ = std::move(c); }

  std::string offer(bool data_channel = true, std::string_view video_direction = "recvonly") const {
    std::string s =
        "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    s += data_channel ? "a=group:BUNDLE 0 1 2\r\n" : "a=group:BUNDLE 0 1\r\n";
    std::string common = "c=IN IP4 198.18.0.2\r\na=ice-ufrag:vUfr\r\na=ice-pwd:viewerpasswordviewerpassword\r\n"
                         "a=fingerprint:sha-256 " + offered_cert_->sha256() + "\r\na=setup:actpass\r\n";
    s += "m=video 5000 UDP/TLS/RTP/SAVPF 96 108\r\n" + common +
         "a=candidate:1 1 udp 2122260223 198.18.0.2 5000 typ host\r\n"
         "a=mid:0\r\na=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
         "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=" + std::string(video_direction) +
         "\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:96 VP8/90000\r\na=rtpmap:108 H264/90000\r\na=rtcp-fb:108 goog-remb\r\n"
         "a=rtcp-fb:108 transport-cc\r\na=rtcp-fb:108 ccm fir\r\na=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\n"
         "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    s += "m=audio 5000 UDP/TLS/RTP/SAVPF 111 0\r\n" + common +
         "a=mid:1\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:0 PCMU/8000\r\n";
    if (data_channel)
      s += "m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\n" + common +
           "a=mid:2\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    return s;
  }

  // Starts the DTLS side the answer leaves to the viewer.
  qm::Result<void> start(const std::string& answer) {
    QM_TRY(auto a, rtc::sdp::parse(answer));
    auto setup = a.setup_of(a.media.at(0));
    rtc::DtlsTransport::Config cfg;
    cfg.certificate = cert_;
    cfg.role = setup == rtc::sdp::Setup::active ? rtc::DtlsRole::server : rtc::DtlsRole::client;
    cfg.remote_fingerprints = a.fingerprints_of(a.media.at(0));
    std::weak_ptr<TestViewer> w = weak_from_this();
    QM_TRY(dtls_, rtc::DtlsTransport::create(ex_, cfg, [w](qm::Bytes d) {
             if (auto s = w.lock()) s->out_.send(std::move(d));
           }));
    dtls_->set_state_handler([w](rtc::DtlsState st, const std::string&) {
      auto s = w.lock();
      if (!s || st != rtc::DtlsState::connected) return;
      auto k = s->dtls_->srtp_keys();
      if (!k) return;
      std::lock_guard lk(s->mu_);
      s->rx_ = std::move(*rtc::SrtpSession::create(k->profile, k->remote, rtc::SrtpSession::Direction::inbound));
      s->tx_ = std::move(*rtc::SrtpSession::create(k->profile, k->local, rtc::SrtpSession::Direction::outbound));
    });
    qm::asio::co_spawn(ex_, writer(shared_from_this()), qm::asio::detached);
    qm::asio::co_spawn(ex_, reader(shared_from_this()), qm::asio::detached);
    dtls_->start();
    return qm::ok();
  }

  void send_rtcp(qm::Bytes plain) {
    std::lock_guard lk(mu_);
    if (!tx_) return;
    if (tx_->protect_rtcp(plain)) out_.send(std::move(plain));
  }

  qm::Task<std::optional<RtpPacket>> next_rtp(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto r = co_await qm::within(qm::real_clock(), limit, rtp_.recv());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }
  qm::Task<std::optional<std::vector<rtc::RtcpPacket>>> next_rtcp(std::chrono::milliseconds limit) {
    auto r = co_await qm::within(qm::real_clock(), limit, rtcp_.recv());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }
  std::size_t rtp_waiting() const { return rtp_.size(); }

  std::shared_ptr<rtc::DtlsTransport> dtls() const { return dtls_; }
  std::shared_ptr<rtc::Certificate> certificate() const { return cert_; }

  void stop() {
    stop_.close();
    out_.close();
    if (dtls_) dtls_->close();
  }

 private:
  static qm::Task<void> writer(std::shared_ptr<TestViewer> self) {
    while (auto d = co_await self->out_.recv()) (void)co_await self->conn_->send(*d);
  }
  static qm::Task<void> reader(std::shared_ptr<TestViewer> self) {
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto r = co_await (self->conn_->recv(std::span<std::uint8_t>(buf)) || self->stop_.recv());
      if (r.index() == 1 || !std::get<0>(r)) break;
      std::span<const std::uint8_t> d(buf.data(), *std::get<0>(r));
      if (d.empty()) continue;
      if (d[0] >= 20 && d[0] <= 63) {
        self->dtls_->on_datagram(d);
        continue;
      }
      if (d[0] < 128 || d[0] > 191) continue;
      qm::Bytes p(d.begin(), d.end());
      std::lock_guard lk(self->mu_);
      if (!self->rx_) continue;
      if (rtc::looks_like_rtcp(p)) {
        if (self->rx_->unprotect_rtcp(p))
          if (auto pk = rtc::parse_rtcp(p)) self->rtcp_.send(std::move(*pk));
      } else if (self->rx_->unprotect_rtp(p)) {
        if (auto v = rtc::parse_rtp(p)) self->rtp_.send(RtpPacket{v->header, qm::Bytes(v->payload.begin(), v->payload.end())});
      }
    }
  }

  qm::asio::any_io_executor ex_;
  std::shared_ptr<MemConn> conn_;
  std::shared_ptr<rtc::Certificate> cert_, offered_cert_;
  std::shared_ptr<rtc::DtlsTransport> dtls_;
  std::mutex mu_;
  std::unique_ptr<rtc::SrtpSession> rx_, tx_;
  qm::Chan<qm::Bytes> out_;
  qm::Chan<RtpPacket> rtp_;
  qm::Chan<std::vector<rtc::RtcpPacket>> rtcp_;
  qm::Chan<int> stop_;
};

}  // namespace rtc_test
