#pragma once
// The inside of an RTP sender: sequence and timestamp state, packetization,
// protection, the retransmission history and the RTCP tap. Shared by the
// peer connection, the sender handle and the track.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ice/packet_conn.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/srtp.hpp"
#include "rtc/track.hpp"
#include "base/channel.hpp"

namespace rtc::detail {

namespace asio = boost::asio;

// Where protected packets go once DTLS-SRTP is up.
struct MediaPath {
  ice::PacketConnPtr conn;
  std::unique_ptr<SrtpSession> tx;
  // Queues a datagram without waiting (retransmissions, reports).
  std::function<void(qm::Bytes)> enqueue;
};

struct Binding {
  std::string mid;
  std::uint8_t payload_type = 0;
  int abs_send_time_id = 0;  // 0: not negotiated
  int mid_id = 0;
  int playout_delay_id = 0;  // sent as 0 to 100 ms, on every packet
};

struct SenderStats {
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::uint32_t retransmitted = 0;
};

class SenderCore {
 public:
  // Test builds only: loses chosen first sendings (they stay resendable).
  using DropHook = std::function<bool(std::uint32_t ssrc, std::uint16_t seq)>;

  SenderCore(asio::any_io_executor ex, std::shared_ptr<SampleTrack> track, std::uint32_t ssrc, std::string cname,
             std::size_t history, qm::Clock& clock, std::size_t max_payload, DropHook drop = {});

  std::uint32_t ssrc() const { return ssrc_; }
  MediaKind kind() const { return track_->kind(); }
  const std::shared_ptr<SampleTrack>& track() const { return track_; }

  void bind(Binding b);
  std::optional<std::string> mid() const;
  void set_path(std::shared_ptr<MediaPath> p);

  qm::Task<qm::Result<void>> write(Sample s);

  // Resends what the history still holds of the lost packets.
  void on_nack(const Nack& n);
  // Hands a batch to the tap; drops it when the reader lags.
  void deliver(const std::vector<RtcpPacket>& batch);
  qm::Task<qm::Result<std::vector<RtcpPacket>>> read_rtcp();
  // SR + SDES (plain), or nothing before the first packet.
  std::optional<qm::Bytes> report(qm::Clock::Wall now_wall, qm::Clock::Mono now);

  SenderStats stats() const;
  void close();

 private:
  struct Sent {
    std::uint16_t seq = 0;
    bool valid = false;
    qm::Bytes packet;  // as protected and sent
  };

  std::shared_ptr<SampleTrack> track_;
  const std::uint32_t ssrc_;
  const std::string cname_;
  qm::Clock& clock_;
  const std::size_t max_payload_;
  const std::uint32_t clock_rate_;
  DropHook drop_;

  mutable std::mutex mu_;
  std::optional<Binding> binding_;
  std::shared_ptr<MediaPath> path_;
  bool closed_ = false;
  std::uint16_t seq_;
  std::uint32_t ts_base_;
  std::int64_t elapsed_ns_ = 0;
  bool sent_any_ = false;
  std::uint32_t last_ts_ = 0;
  qm::Clock::Mono last_mono_{};
  SenderStats stats_;
  std::vector<Sent> history_;
  std::vector<qm::Bytes> spare_;  // packet buffers of frames sent, for the next
  qm::Chan<std::vector<RtcpPacket>> tap_;
};

std::uint32_t random_u32();

}  // namespace rtc::detail
