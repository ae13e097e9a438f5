#include <utility>

#include "base/log.hpp"
#include "src/encode/encode.hpp"
#include "src/encode/holder.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

std::atomic<bool> SOFTWARE_VIDEO{false};
std::atomic<std::uint64_t> ENCODER_GENERATION{0};
std::atomic<bool> HARDWARE_ENCODER_ACTIVE{false};
std::atomic<bool> OPENH264_MISSING{false};
std::atomic<std::uint64_t> DECODER_RETRY_AT{0};

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
// Release order: buffers and check state, the decoder, then the encoder.
VideoEncoder::~VideoEncoder() {
  if (!impl_) return;
  impl_->nv12.clear();
  impl_->check = CheckState{};
  impl_->decoder.reset();
  impl_->hw.reset();
  impl_->sw.reset();
}

const std::string& VideoEncoder::name() const { return impl_->name; }
bool VideoEncoder::hardware() const { return impl_->hw != nullptr; }
bool VideoEncoder::takes_textures() const { return impl_->hw && mf_takes_textures(*impl_->hw); }
std::uint32_t VideoEncoder::fps() const { return impl_->fps; }
std::uint32_t VideoEncoder::peak_rate() const { return impl_->peak_rate; }
std::uint32_t VideoEncoder::mean_rate() const { return impl_->hw ? mf_mean_rate(*impl_->hw) : impl_->peak_rate; }
void VideoEncoder::follow_mean_rate(std::uint32_t rate) {
  if (impl_->hw) mf_follow_mean_rate(*impl_->hw, rate);
}
bool VideoEncoder::buffer_refused() const { return impl_->hw && mf_buffer_refused(*impl_->hw); }
void VideoEncoder::set_next_duration(std::chrono::nanoseconds d) {
  if (impl_->hw) mf_set_duration(*impl_->hw, d);
  else if (impl_->sw) impl_->sw->set_next_duration(d);
}
bool VideoEncoder::take_skipped() { return std::exchange(impl_->skipped, false); }

VideoEncoder software_holder(std::unique_ptr<SoftwareEncoder> sw, std::uint32_t fps, std::uint32_t peak) {
  auto impl = std::make_unique<VideoEncoder::Impl>();
  impl->name = "OpenH264";
  impl->sw = std::move(sw);
  impl->fps = fps;
  impl->peak_rate = peak;
  return VideoEncoder(std::move(impl));
}

qm::Result<VideoEncoder> open_software(std::uint32_t fps, std::uint32_t peak_rate, std::string_view reason) {
  QM_TRY(auto sw, create_openh264_encoder(fps, peak_rate));
  qm::out_line("H.264 encoder: OpenH264 (" + std::string(reason) + ")");
  HARDWARE_ENCODER_ACTIVE = false;
  return software_holder(std::move(sw), fps, peak_rate);
}

qm::Result<VideoEncoder> open_encoder(std::string_view label, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::uint32_t peak_rate, std::optional<GpuDevice> device,
                                      std::optional<std::uint32_t> mean_rate) {
  if (SOFTWARE_VIDEO.load()) {
    if (auto s = open_software(fps, peak_rate, "software video is on")) return s;
  }
  auto hw = open_hardware(label, width, height, fps, peak_rate, device, mean_rate);
  if (hw) {
    auto impl = std::make_unique<VideoEncoder::Impl>();
    impl->name = mf_name(**hw);
    impl->label = std::string(label);
    impl->hw = std::move(*hw);
    impl->fps = fps;
    impl->peak_rate = peak_rate;
    HARDWARE_ENCODER_ACTIVE = true;
    return VideoEncoder(std::move(impl));
  }
  qm::err_line("Vell hardware encoder unavailable: " + hw.error().text);
  return open_software(fps, peak_rate, "no hardware encoder available");
}

qm::Result<qm::Bytes> encode_planes(VideoEncoder::Impl& e, std::uint32_t w, std::uint32_t h, bool keyframe) {
  return e.sw->encode(e.y, e.u, e.v, w, h, keyframe);
}

qm::Result<qm::Bytes> encode_nv12_software(VideoEncoder& enc, std::span<const std::uint8_t> nv12, std::uint32_t w,
                                           std::uint32_t h, bool keyframe) {
  auto& e = enc.impl();
  if (!e.sw || w < 2 || h < 2 || w % 2 || h % 2 || nv12.size() < std::size_t{w} * h * 3 / 2)
    return qm::fail(std::string(kNotEvenYuv));
  const std::size_t n = std::size_t{w} * h;
  e.y.assign(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(n));
  e.u.resize(n / 4);
  e.v.resize(n / 4);
  const std::uint8_t* uv = nv12.data() + n;
  for (std::size_t i = 0; i < n / 4; ++i) {
    e.u[i] = uv[2 * i];
    e.v[i] = uv[2 * i + 1];
  }
  return encode_planes(e, w, h, keyframe);
}

qm::Result<qm::Bytes> encode_nv12_picture(VideoEncoder& enc, const Nv12Picture& pic, std::uint32_t width,
                                          std::uint32_t height, bool keyframe, bool repeat) {
  auto& e = enc.impl();
  if (pic.bytes.size() < std::size_t{width} * height * 3 / 2) return qm::fail(std::string(kNotEvenYuv));
  const SourcePixels src{PixelKind::Nv12, pic.bytes.first(std::size_t{width} * height * 3 / 2), width, height};
  if (e.hw) {
    if (pic.texture && mf_takes_textures(*e.hw)) {
      auto out = encode_texture(*e.hw, pic.texture, keyframe);
      if (out) {
        if (pic.bytes_valid) return check_hardware_output(enc, src, width, height, keyframe, repeat, std::move(*out));
        const Mono now = check_clock().now();
        const bool stalled = note_output(e.check.watch, now, *out, repeat);
        if (!output_is_usable(*out, keyframe, stalled)) {
          note_failure(now);
          return qm::fail(std::string(stalled ? kReasonStalled : kReasonUnusable));
        }
        clear_failures();
        return out;
      }
      qm::err_line("Quillmere encoder: the texture input failed (" + out.error().text + "); using memory samples");
      mf_stop_textures(*e.hw);
    }
    if (!pic.bytes_valid) {
      e.skipped = true;
      return qm::Bytes{};
    }
    auto out = encode_hardware(*e.hw, src.bytes, width, height, keyframe);
    if (!out) return switch_to_software(enc, src, width, height, kReasonUnusable, std::nullopt, out.error());
    return check_hardware_output(enc, src, width, height, keyframe, repeat, std::move(*out));
  }
  if (!pic.bytes_valid) {
    e.skipped = true;
    return qm::Bytes{};
  }
  return encode_nv12_software(enc, src.bytes, width, height, keyframe);
}

}  // namespace encode

namespace video {

qm::Result<qm::Bytes> encode_picture(encode::VideoEncoder& enc, std::span<const std::uint8_t> bgra, std::uint32_t width,
                                     std::uint32_t height, bool keyframe, bool repeat) {
  auto& e = enc.impl();
  const bool usable = bgra_usable(bgra.size(), width, height);
  const encode::SourcePixels src{encode::PixelKind::Bgra, bgra, width, height};
  if (e.hw) {
    if (!usable)
      return encode::switch_to_software(enc, src, width, height, encode::kReasonUnusable, std::nullopt,
                                        qm::Error{std::string(encode::kNotEvenYuv)});
    std::vector<std::uint8_t> nv12 = std::move(e.nv12);
    bgra_to_nv12(bgra, width, height, nv12);
    auto out = encode::encode_hardware(*e.hw, nv12, width, height, keyframe);
    e.nv12 = std::move(nv12);
    if (!out)
      return encode::switch_to_software(enc, src, width, height, encode::kReasonUnusable, std::nullopt, out.error());
    return encode::check_hardware_output(enc, src, width, height, keyframe, repeat, std::move(*out));
  }
  if (!usable) return qm::fail(std::string(encode::kNotEvenYuv));
  bgra_to_i420(bgra, width, height, e.y, e.u, e.v);
  // The force-intra call is made by the encode step itself.
  return encode::encode_planes(e, width, height, keyframe);
}

}  // namespace video
