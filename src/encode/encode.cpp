#include <utility>

#include "src/encode/encode.hpp"
#include "src/encode/holder.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

std::atomic<bool> SOFTWARE_VIDEO{false};
std::atomic<std::uint64_t> ENCODER_GENERATION{0};
std::atomic<bool> HARDWARE_ENCODER_ACTIVE{false};
std::atomic<bool> OPENH264_MISSING{false};
std::atomic<std::uint64_t> DECODER_RETRY_AT{0};

void set_software_video(bool on) {
  if (SOFTWARE_VIDEO.exchange(on) == on) return;
  ENCODER_GENERATION.fetch_add(1);
}

bool software_video() { return SOFTWARE_VIDEO; }

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

const std::string& VideoEncoder::name() const { return impl_->name; }
bool VideoEncoder::hardware() const { return false; }
bool VideoEncoder::takes_textures() const { return false; }
std::uint32_t VideoEncoder::fps() const { return impl_->fps; }
std::uint32_t VideoEncoder::peak_rate() const { return impl_->peak_rate; }
std::uint32_t VideoEncoder::mean_rate() const { return impl_->peak_rate; }
void VideoEncoder::follow_mean_rate(std::uint32_t) {}
bool VideoEncoder::buffer_refused() const { return false; }
void VideoEncoder::set_next_duration(std::chrono::nanoseconds) {}
bool VideoEncoder::take_skipped() { return std::exchange(impl_->skipped, false); }

qm::Result<VideoEncoder> open_software(std::uint32_t, std::uint32_t, std::string_view) {
  return qm::fail("OpenH264 is not downloaded. Turn on Use software video to download it from Cisco.");
}

qm::Result<VideoEncoder> open_encoder(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t fps,
                                      std::uint32_t peak_rate, std::optional<GpuDevice>, std::optional<std::uint32_t>) {
  return open_software(fps, peak_rate, "no hardware encoder available");
}

qm::Result<qm::Bytes> encode_nv12_picture(VideoEncoder& enc, const Nv12Picture& pic, std::uint32_t width,
                                          std::uint32_t height, bool, bool) {
  if (pic.bytes.size() < std::size_t{width} * height * 3 / 2) return qm::fail("frame is not even YUV");
  enc.impl().skipped = true;
  return qm::Bytes{};
}

}  // namespace encode

namespace video {

qm::Result<qm::Bytes> encode_picture(encode::VideoEncoder&, std::span<const std::uint8_t> bgra, std::uint32_t width,
                                     std::uint32_t height, bool, bool) {
  if (!bgra_usable(bgra.size(), width, height)) return qm::fail("frame is not even YUV");
  return qm::fail("no encoder");
}

}  // namespace video
