#pragma once
// Local tracks fed with whole encoded samples, and the RTP sender a track
// gets when it is added to a peer connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/rtcp.hpp"
#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace rtc {

namespace asio = boost::asio;

// Not an aggregate on purpose: GCC 12 destroys the members of an aggregate
// temporary twice when it is built inside a co_await expression, as in
// `co_await track->write_sample({bytes, 20ms})`; built by a constructor it is
// safe. The same holds for every argument type of the layer's coroutines.
struct Sample {
  Sample() = default;
  Sample(qm::Bytes data, std::chrono::nanoseconds duration = {}, qm::Clock::Wall timestamp = {},
         std::uint32_t packet_timestamp = 0)
      : data(std::move(data)), duration(duration), timestamp(timestamp), packet_timestamp(packet_timestamp) {}

  qm::Bytes data;  // H.264: one Annex-B access unit; Opus: one packet
  std::chrono::nanoseconds duration{0};
  qm::Clock::Wall timestamp{};
  std::uint32_t packet_timestamp = 0;  // 0: taken from the durations
  // The duration runs from the previous sample to this one (a picture's time
  // since the one before), so it moves this sample's own stamp; otherwise it
  // runs from this sample to the next.
  bool duration_before = false;
  std::uint16_t prev_dropped_packets = 0;
  std::uint16_t padding = 0;
};

namespace detail {
class SenderCore;
}

class SampleTrack {
 public:
  SampleTrack(CodecCapability capability, std::string track_id, std::string stream_id);

  MediaKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const CodecCapability& capability() const { return cap_; }

  // Packetizes, protects and sends the sample; completes once its packets
  // are handed to the transport. A track that is not negotiated (not added,
  // no m-line for it, or not yet connected) accepts the sample and drops it.
  qm::Task<qm::Result<void>> write_sample(Sample s);

 private:
  friend class PeerConnection;
  CodecCapability cap_;
  std::string id_;
  std::string stream_id_;
  MediaKind kind_;
  mutable std::mutex mu_;
  std::weak_ptr<detail::SenderCore> sender_;
};

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}

  // The next compound RTCP packet addressed to this sender, parsed, after the
  // layer's own handlers (NACK responder) have seen it. Batches that arrive
  // while nobody reads are kept up to a bound, then dropped. Fails once the
  // sender or its peer connection is closed. `buffer_size` is accepted for
  // the caller's convenience; batches are never cut to it.
  qm::Task<qm::Result<std::vector<RtcpPacket>>> read_rtcp(std::size_t buffer_size = 1500);

  std::shared_ptr<SampleTrack> track() const;
  std::uint32_t ssrc() const;
  // The m-line the sender was bound to by the answer, if any.
  std::optional<std::string> mid() const;

  detail::SenderCore& core() { return *core_; }

 private:
  std::shared_ptr<detail::SenderCore> core_;
};

}  // namespace rtc
