#pragma once
// The peer connection the viewer session holds: it answers the viewer's offer,
// runs ICE through an IceTransport, DTLS over the selected path, SRTP for the
// tracks added before the offer, and hands the DTLS pipe to the data-channel
// part. Everything the session listens to arrives through four handler slots.
//
// Handler slots: setting one replaces the handler before it; a call already
// running finishes with the old one. Each slot is called for one event at a
// time, on the runtime's workers. After close() no handler is called.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/answer.hpp"
#include "rtc/codec.hpp"
#include "rtc/datagram.hpp"
#include "rtc/dtls.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/sdp.hpp"
#include "rtc/track.hpp"
#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace rtc {

namespace asio = boost::asio;

// The stack's numbering, which the session logs and maps.
enum class PeerConnectionState : std::uint8_t {
  unspecified = 0,
  new_ = 1,
  connecting = 2,
  connected = 3,
  disconnected = 4,
  failed = 5,
  closed = 6
};
std::string_view state_name(PeerConnectionState s);

class TransportSettings {
 public:
  void set_udp_port_range(std::uint16_t lo, std::uint16_t hi) {
    port_min_ = lo;
    port_max_ = hi;
  }
  void set_nat_1to1(std::vector<std::string> ips, NatCandidateType type) {
    nat_ips_ = std::move(ips);
    nat_type_ = type;
  }
  std::uint16_t port_min() const { return port_min_; }
  std::uint16_t port_max() const { return port_max_; }
  const std::vector<std::string>& nat_1to1_ips() const { return nat_ips_; }
  NatCandidateType nat_1to1_type() const { return nat_type_; }

 private:
  std::uint16_t port_min_ = 0, port_max_ = 0;
  std::vector<std::string> nat_ips_;
  NatCandidateType nat_type_ = NatCandidateType::host;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
};

// The viewer's candidates one peer connection takes, from its offer and
// trickled; a real viewer sends a few dozen at most.
inline constexpr std::size_t kMaxRemoteCandidates = 100;

// Not an aggregate, for the reason given at rtc::Sample.
struct IceCandidateInit {
  IceCandidateInit() = default;
  IceCandidateInit(std::string candidate, std::optional<std::string> sdp_mid = {},
                   std::optional<std::uint16_t> sdp_mline_index = {},
                   std::optional<std::string> username_fragment = {})
      : candidate(std::move(candidate)),
        sdp_mid(std::move(sdp_mid)),
        sdp_mline_index(sdp_mline_index),
        username_fragment(std::move(username_fragment)) {}

  std::string candidate;  // with or without the "candidate:" prefix
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

class SessionDescription {
 public:
  enum class Type : std::uint8_t { offer, answer };
  // Fails when the text does not parse.
  static qm::Result<SessionDescription> offer(std::string sdp);
  static qm::Result<SessionDescription> answer(std::string sdp);
  Type type() const { return type_; }
  const std::string& sdp() const { return text_; }
  const sdp::Session& parsed() const { return parsed_; }

 private:
  Type type_ = Type::offer;
  std::string text_;
  sdp::Session parsed_;
};

// The data-channel part's own class; the peer connection only passes it on.
class DataChannel;

// The seam to the data-channel part (SCTP over the DTLS pipe).
class ApplicationSession {
 public:
  virtual ~ApplicationSession() = default;
  // Ends SCTP (the peer connection closes DTLS afterwards).
  virtual qm::Task<void> close() = 0;
};

struct ApplicationStart {
  std::shared_ptr<DatagramTransport> transport;  // DTLS application data
  DtlsRole dtls_role = DtlsRole::client;
  sdp::Media remote;         // the offered m=application section
  ApplicationAnswer local;   // what the answer said
  // Announces a channel the peer opened; reaches the on_data_channel slot.
  std::function<void(std::shared_ptr<DataChannel>)> announce;
  asio::any_io_executor executor;
};

struct ApplicationHooks {
  ApplicationAnswerer answer;  // empty: m=application is rejected
  std::function<qm::Result<std::shared_ptr<ApplicationSession>>(ApplicationStart)> start;
};

struct FactoryOptions {
  qm::Clock* clock = nullptr;  // default: the real clock
  IceTransportFactory ice;     // required
  ApplicationHooks application;  // none given: the layer's SCTP data channels
  std::chrono::milliseconds dtls_handshake_timeout{30000};
  std::size_t max_rtp_payload = 1160;
  bool accept_transport_cc_extension = true;  // see AnswerOptions
  // Honoured by test builds only: outgoing RTP packets to lose on purpose
  // (they stay in the resend history, so a NACK brings them back).
  std::function<bool(std::uint32_t ssrc, std::uint16_t seq)> test_drop_rtp;
};

class PeerConnection;

// Making one also starts libsrtp (see srtp_startup) if start-up has not.
class Factory {
 public:
  Factory(asio::any_io_executor ex, TransportSettings settings, CodecSet codecs, HandlerSet handlers,
          FactoryOptions options = {});
  qm::Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config) const;

  FactoryOptions& options() { return opts_; }

 private:
  asio::any_io_executor ex_;
  TransportSettings settings_;
  CodecSet codecs_;
  HandlerSet handlers_;
  FactoryOptions opts_;
};

namespace detail {
struct PcCore;
}

class IceTransportView {
 public:
  explicit IceTransportView(std::shared_ptr<detail::PcCore> c) : core_(std::move(c)) {}
  void on_selected_candidate_pair_change(std::function<qm::Task<void>(CandidatePairRecord)> h);
  // The agent's pair at this moment (empty until one is selected).
  qm::Task<std::optional<CandidatePairRecord>> selected_pair();

 private:
  std::shared_ptr<detail::PcCore> core_;
};

class DtlsTransportView {
 public:
  explicit DtlsTransportView(std::shared_ptr<detail::PcCore> c) : core_(std::move(c)) {}
  std::vector<std::shared_ptr<Certificate>> certificates() const;
  // The viewer's certificate (DER) once the handshake verified it; empty before.
  qm::Task<qm::Bytes> remote_certificate();
  // The DTLS pipe, once the DTLS transport exists.
  std::shared_ptr<DatagramTransport> datagram() const;
  DtlsState state() const;

 private:
  std::shared_ptr<detail::PcCore> core_;
};

class PeerConnection {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void on_ice_candidate(std::function<qm::Task<void>(std::optional<CandidateRecord>)> h);
  void on_data_channel(std::function<qm::Task<void>(std::shared_ptr<DataChannel>)> h);
  void on_connection_state_change(std::function<qm::Task<void>(PeerConnectionState)> h);

  IceTransportView& ice_transport() { return ice_view_; }
  DtlsTransportView& dtls_transport() { return dtls_view_; }

  // Tracks bind, in the order added, to the offered m-lines of their kind.
  qm::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<SampleTrack> track);

  qm::Task<qm::Result<void>> set_remote_description(SessionDescription offer);
  qm::Task<qm::Result<SessionDescription>> create_answer();
  qm::Task<qm::Result<void>> set_local_description(SessionDescription answer);
  // The answer with the candidates gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  // Fails while there is no remote description, when the agent refuses it,
  // or once kMaxRemoteCandidates (the offer's included) were handed over.
  qm::Task<qm::Result<void>> add_ice_candidate(IceCandidateInit c);

  PeerConnectionState connection_state() const;
  qm::Task<qm::Result<void>> close();

  // Internals, for tests and the benchmark.
  const std::shared_ptr<detail::PcCore>& core() const { return core_; }

 private:
  friend class Factory;
  explicit PeerConnection(std::shared_ptr<detail::PcCore> c);
  std::shared_ptr<detail::PcCore> core_;
  IceTransportView ice_view_;
  DtlsTransportView dtls_view_;
};

}  // namespace rtc
