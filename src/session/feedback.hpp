#pragma once
// Video feedback: what the viewer reports over RTCP about each video stream
// it receives. A picture loss or a full intra request asks that stream's
// gate for a key frame; on the shared picture the viewer's bandwidth
// estimate (REMB) is filed for the capture loop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/track.hpp"
#include "src/session/video.hpp"

namespace peer {

inline constexpr std::uint32_t MIN_REMB = 50'000;

// One estimate key per answered session, from 1.
std::uint64_t next_estimate_key();

// Files the viewer's estimate (bit/s) under the session's key.
void note_remb(std::uint64_t key, std::uint32_t bps);
void forget_remb(std::uint64_t key);
// The highest fraction lost (of 256) of a reception report from that viewer.
void note_loss(std::uint64_t key, std::uint8_t fraction);

using KeyframeFlags = std::array<std::shared_ptr<std::atomic<bool>>, 3>;

struct FeedbackState {
  int stream = 0;  // 0 shared picture, 1 monitor, 2 window
  KeyframeFlags flags;
  std::shared_ptr<KeyframeGates> gates;
  std::uint64_t estimate_key = 0;
  std::optional<Mono> last_loss_line;
};

// One batch of RTCP packets for the stream's sender.
void handle_rtcp_batch(FeedbackState& st, const std::vector<rtc::RtcpPacket>& batch, qm::Clock& clock);

// Reads the next batch; fails once the sender is stopped or closed.
using RtcpRead = std::function<qm::Task<qm::Result<std::vector<rtc::RtcpPacket>>>()>;
RtcpRead sender_rtcp(std::shared_ptr<rtc::RtpSender> sender);

// Runs until reading fails; the picture task then removes its estimates.
qm::Task<void> video_rtcp_task(RtcpRead read, FeedbackState st);

}  // namespace peer
