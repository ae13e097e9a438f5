#pragma once
// Video writing: the writer step that takes the waiting frames of the three
// mailboxes (shared picture, monitor stream, window stream) and writes them
// to their tracks, the token bucket that paces the picture track, the
// key-frame gates that limit how often a stream's producer is asked for a
// key frame, and the picture statistics (latency line, SENT_* counters).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/track.hpp"
#include "src/capture/frames.hpp"

namespace peer {

using Mono = qm::Clock::Mono;
using capture::EncodedFrame;

// Non-key frames dropped for being more than 1 s old; swapped to 0 by the
// latency line.
inline std::atomic<std::uint64_t> STALE_FRAMES{0};

struct PaceBucket {
  double tokens = std::numeric_limits<double>::max();  // bytes
  Mono last{};
};

// Charges the bucket with a frame; how long the frame must wait. Rate 0
// (bit/s) leaves the bucket untouched and gives no wait.
qm::Clock::Dur pace_budget(PaceBucket& b, Mono now, std::uint64_t bytes, std::uint32_t rate, bool key);

struct KeyframeGate {
  std::optional<Mono> last_grant;
  std::optional<Mono> last_request;
  std::uint32_t grants = 0;
  bool pending = false;
  bool key_awaited = false;

  // A new request; true when granted.
  bool ask(Mono now);
  // The writer's retry of a refused request; true when it grants now.
  bool retry(Mono now);
};

struct LockedGate {
  std::mutex mu;
  KeyframeGate gate;
};

// One gate per stream: 0 the shared picture, 1 the monitor stream, 2 the
// window stream. Shared by the writer, the feedback tasks and the
// data-channel handler ("kf").
struct KeyframeGates {
  std::array<LockedGate, 3> by_stream;
  LockedGate& picture() { return by_stream[0]; }
  LockedGate& monitor() { return by_stream[1]; }
  LockedGate& window() { return by_stream[2]; }
};

// Asks the gate and raises the stream's key-frame flag when it grants.
void request_keyframe(std::atomic<bool>& flag, LockedGate& gate, Mono now);

// Empties the mailbox; a non-key frame more than 1 s old is dropped (and a
// key frame asked for through the gate).
std::optional<EncodedFrame> take_frame(capture::FrameSlot& mailbox, std::atomic<bool>& flag, LockedGate& gate,
                                       Mono now);

// One track as the writer sees it: writes one sample.
using TrackWrite = std::function<qm::Task<qm::Result<void>>(rtc::Sample)>;
TrackWrite track_write(std::shared_ptr<rtc::SampleTrack> track);

// One frame as one media sample stamped with the wall-clock time. Its media
// time is its capture instant: it moves by the time since `last_captured`
// (the stream's previous frame, updated here), so frames dropped before
// sending or long still spells leave the stream's clock on time.
qm::Task<qm::Result<void>> write_frame(const TrackWrite& track, EncodedFrame frame, qm::Clock::Wall now,
                                       std::optional<Mono>& last_captured);

// One stream the writer serves.
struct WriterStream {
  std::shared_ptr<capture::FrameSlot> mailbox;
  std::shared_ptr<std::atomic<bool>> keyframe;
  TrackWrite track;
  std::optional<Mono> last_captured;  // of the last frame written
};

// The session's writer: its three streams, the bucket and the deadline the
// loop waits for.
struct VideoWriter {
  WriterStream picture, monitor, window;
  std::shared_ptr<KeyframeGates> gates = std::make_shared<KeyframeGates>();
  PaceBucket bucket;
  std::optional<Mono> pace_deadline;
  std::uint64_t waiting = 0;  // subscribers with a frame, counted this pass
};

// One pass while video is on; true when a sample was written (the loop then
// goes round again at once).
qm::Task<bool> writer_step(VideoWriter& w, qm::Clock& clock);

// Picture statistics of one written picture frame (exposed for tests).
void note_picture_sent(Mono now, qm::Clock::Dur latency, qm::Clock::Dur send, std::uint64_t bytes,
                       std::uint64_t waiting);
// Forgets when the last latency line was printed (tests).
void reset_latency_report();

}  // namespace peer
