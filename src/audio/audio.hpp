#pragma once
// Sound for one viewer: the "vell-audio" thread captures the playback device
// by loopback, encodes 20 ms Opus packets and hands them through a channel
// of 12 to a send task that writes each as one sample on the audio track.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

namespace audio {

inline constexpr std::size_t kPacketSlots = 12;
inline constexpr std::chrono::milliseconds kPacketDuration{20};

// Writes one media sample on the session's audio track: the Opus packet,
// the wall-clock time the send task took it, 20 ms.
using SampleWriter =
    std::function<qm::Task<qm::Result<void>>(qm::Bytes data, qm::Clock::Wall timestamp, std::chrono::nanoseconds duration)>;
using Flag = std::shared_ptr<std::atomic<bool>>;
using PacketChannel = qm::Chan<qm::Bytes>;

struct AudioHandle {
  std::thread thread;
};

// Creates the channel, spawns the send task on the runtime and starts the
// audio thread. Fails with "audio thread: " and the system's reason.
qm::Result<AudioHandle> start(qm::Runtime& rt, SampleWriter track, Flag audio_on, Flag stop);
// The same on a runtime's executor (a session's own).
qm::Result<AudioHandle> start(qm::asio::any_io_executor ex, SampleWriter track, Flag audio_on, Flag stop);
// The teardown callback: waits for the audio thread to end.
std::function<void()> register_stop(AudioHandle handle);

// The two halves, for callers that wire them themselves.
void audio_thread(PacketChannel tx, Flag audio_on, Flag stop);
qm::Task<void> send_task(PacketChannel rx, SampleWriter track);

}  // namespace audio
