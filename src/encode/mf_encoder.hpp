#pragma once
// The Media Foundation hardware H.264 encoder of one stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

struct RatePlan {
  std::uint32_t mean = 0, buffer = 0, gop = 0;
};
RatePlan rate_plan(std::uint32_t peak, std::uint32_t fps, std::optional<std::uint32_t> mean);

// Length-prefixed units to start-code form (see the definition for when the
// input passes unchanged).
qm::Bytes to_annexb(std::span<const std::uint8_t> data);
// The stored sequence header in front of a keyframe that lacks an SPS.
qm::Bytes with_sequence_header(std::span<const std::uint8_t> header, qm::Bytes packet, bool keyframe);

class MfEncoder;
void release(MfEncoder* e);
struct MfEncoderDeleter {
  void operator()(MfEncoder* e) const { release(e); }
};
using MfEncoderPtr = std::unique_ptr<MfEncoder, MfEncoderDeleter>;

// The hardware steps of opening: start-up, the three enumeration passes and
// each candidate in turn. Writes the "H.264 encoder: " line on success.
qm::Result<MfEncoderPtr> open_hardware(std::string_view label, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps, std::uint32_t peak, std::optional<GpuDevice> device,
                                       std::optional<std::uint32_t> mean);

const std::string& mf_name(const MfEncoder& e);
bool mf_takes_textures(const MfEncoder& e);
void mf_stop_textures(MfEncoder& e);
std::uint32_t mf_mean_rate(const MfEncoder& e);
void mf_follow_mean_rate(MfEncoder& e, std::uint32_t rate);
bool mf_buffer_refused(const MfEncoder& e);
void mf_set_duration(MfEncoder& e, std::chrono::nanoseconds d);

// One NV12 picture from memory (stride copy, keyframe request, submit,
// sequence header, size statistics).
qm::Result<qm::Bytes> encode_hardware(MfEncoder& e, std::span<const std::uint8_t> nv12, std::uint32_t width,
                                      std::uint32_t height, bool keyframe);
// The same for a GPU texture.
qm::Result<qm::Bytes> encode_texture(MfEncoder& e, GpuTexture tex, bool keyframe);

}  // namespace encode
