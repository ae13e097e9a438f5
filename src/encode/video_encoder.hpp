#pragma once
// The H.264 encoder holder of one picture stream: the Media Foundation
// hardware encoder or the OpenH264 software encoder, with the state of the
// hardware-output check. A holder belongs to exactly one thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace encode {

// Process-wide switch state. SOFTWARE_VIDEO: open OpenH264 first.
// ENCODER_GENERATION only grows; an encode thread reopens its encoder when it
// differs from the value read at its last open. HARDWARE_ENCODER_ACTIVE: the
// last opened encoder was a hardware one (last writer wins).
extern std::atomic<bool> SOFTWARE_VIDEO;
extern std::atomic<std::uint64_t> ENCODER_GENERATION;
extern std::atomic<bool> HARDWARE_ENCODER_ACTIVE;
// The switch to software could not create OpenH264; no further attempt.
extern std::atomic<bool> OPENH264_MISSING;
// Wall-clock milliseconds before which the check opens no decoder.
extern std::atomic<std::uint64_t> DECODER_RETRY_AT;

// Graphics handles of the Windows build, borrowed from the caller, who keeps
// them alive for the call: an ID3D11Device* and an NV12 ID3D11Texture2D*.
using GpuDevice = void*;
using GpuTexture = void*;

class VideoEncoder {
 public:
  struct Impl;
  explicit VideoEncoder(std::unique_ptr<Impl> impl);
  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  ~VideoEncoder();

  // "OpenH264", or the hardware transform's friendly name.
  const std::string& name() const;
  bool hardware() const;
  // The hardware encoder accepted the graphics device: it takes textures.
  bool takes_textures() const;
  std::uint32_t fps() const;
  std::uint32_t peak_rate() const;
  // The mean rate the hardware encoder runs at; the peak rate in software.
  std::uint32_t mean_rate() const;

  // Follows the pace's mean rate (hardware only; changes under 10 % are
  // ignored). A refused buffer-size change is logged and remembered.
  void follow_mean_rate(std::uint32_t rate);
  bool buffer_refused() const;
  // The time from the previous picture to the next (consumed by it): the
  // hardware sample's duration, the software encoder's time stamp step.
  void set_next_duration(std::chrono::nanoseconds d);
  // The last picture had nothing that could be encoded; reading clears it.
  bool take_skipped();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Hardware first (unless SOFTWARE_VIDEO), then OpenH264. `label` names the
// stream in log lines. A device asks for texture input.
qm::Result<VideoEncoder> open_encoder(std::string_view label, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::uint32_t peak_rate, std::optional<GpuDevice> device,
                                      std::optional<std::uint32_t> mean_rate);
// OpenH264 for the fps and peak rate; writes the encoder line with `reason`.
qm::Result<VideoEncoder> open_software(std::uint32_t fps, std::uint32_t peak_rate, std::string_view reason);

// An NV12 picture as the GPU scaler hands it: bytes (valid only with
// bytes_valid; the vector is reused) and, optionally, the texture.
struct Nv12Picture {
  std::span<const std::uint8_t> bytes;
  bool bytes_valid = false;
  GpuTexture texture = nullptr;
};

// Encodes an NV12 picture of width x height: the texture when the hardware
// encoder takes textures, else the bytes; judged by the hardware-output
// check. Empty output (and the skipped flag) when nothing could be encoded.
qm::Result<qm::Bytes> encode_nv12_picture(VideoEncoder& enc, const Nv12Picture& pic, std::uint32_t width,
                                          std::uint32_t height, bool keyframe, bool repeat);

// An NV12 picture through the software encoder ("frame is not even YUV" for
// a hardware holder, an odd or small size, or too few bytes).
qm::Result<qm::Bytes> encode_nv12_software(VideoEncoder& enc, std::span<const std::uint8_t> nv12, std::uint32_t width,
                                           std::uint32_t height, bool keyframe);

}  // namespace encode

namespace video {

// Encodes one BGRA picture (Annex-B output). `repeat`: no new screen content
// since the previous picture.
qm::Result<qm::Bytes> encode_picture(encode::VideoEncoder& enc, std::span<const std::uint8_t> bgra, std::uint32_t width,
                                     std::uint32_t height, bool keyframe, bool repeat);

}  // namespace video
