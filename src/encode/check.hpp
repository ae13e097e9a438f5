#pragma once
// The watch on a hardware encoder's output: stalls, pictures that decode to
// green or to a still image, output that is not H.264; and the switch to
// OpenH264 after repeated failures.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "src/encode/openh264.hpp"

namespace encode {

class VideoEncoder;
using Mono = qm::Clock::Mono;

inline constexpr std::string_view kReasonGreen = "the graphics encoder picture was green";
inline constexpr std::string_view kReasonStill = "the graphics encoder picture stayed still";
inline constexpr std::string_view kReasonStalled = "the graphics encoder stopped producing a new picture";
inline constexpr std::string_view kReasonUnusable = "the graphics encoder picture was not usable";

struct OutputWatch {
  qm::Bytes last;
  std::optional<Mono> since;
  bool logged = false;
};
struct PictureSignature {
  std::array<std::uint8_t, 64> q{};
  bool valid = false;
};
struct StillTracker {
  bool valid = false;
  std::uint64_t source_hash = 0;
  std::uint64_t decoded_hash = 0;
  std::optional<Mono> still_since;
};
struct CheckState {
  OutputWatch watch;
  StillTracker still;
  PictureSignature source_sig, decoded_sig;
  std::uint32_t check_count = 0;
};

enum class PixelKind { Bgra, Nv12 };
struct SourcePixels {
  PixelKind kind = PixelKind::Bgra;
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
};

// What one 8x8 sampling of a picture found.
struct Samples {
  std::array<std::uint8_t, 64> y{};
  bool green_picture = false;
  bool green_top = false;
};
Samples sample_source(const SourcePixels& src);
Samples sample_decoded(const DecodedPicture& pic);
// Updates the signature with hysteresis and returns the FNV-1a hash of it.
std::uint64_t update_signature(PictureSignature& sig, const std::array<std::uint8_t, 64>& y);

// True when the encoder is stalled.
bool note_output(OutputWatch& w, Mono now, std::span<const std::uint8_t> output, bool repeat);
bool output_is_usable(std::span<const std::uint8_t> output, bool keyframe, bool stalled);
// Records one failure in the process-wide 10 s window; the count in it.
std::uint32_t note_failure(Mono now);
void clear_failures();
// The viewer session's keyframe-request list is emptied with the failures.
void set_keyframe_requests_clearer(std::function<void()> fn);

struct Judgement {
  bool stalled = false, still = false, green = false, green_top = false, bad = false;
};
// Steps of the check up to the verdict. `decode` is called on every fourth
// output and gives the decoded picture, if any.
Judgement judge_output(CheckState& st, Mono now, const SourcePixels& src, bool keyframe, bool repeat,
                       std::span<const std::uint8_t> output,
                       const std::function<std::optional<DecodedPicture>()>& decode);

qm::Result<qm::Bytes> check_hardware_output(VideoEncoder& enc, const SourcePixels& src, std::uint32_t width,
                                            std::uint32_t height, bool keyframe, bool repeat, qm::Bytes output);
qm::Result<qm::Bytes> switch_to_software(VideoEncoder& enc, const SourcePixels& src, std::uint32_t width,
                                         std::uint32_t height, std::string_view reason,
                                         std::optional<qm::Bytes> output, qm::Error error);

// The clock of the check (the machine's unless a test sets one).
qm::Clock& check_clock();
#ifdef QM_TEST_HOOKS
void steer_check_clock(qm::Clock* c);
#endif

}  // namespace encode
