#pragma once
// The encode thread of a capture stream: takes the newest picture from the
// mailbox, keeps an encoder open for the picture's settings, encodes, leaves
// the frame with the viewers and reports back to the capture loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/text.hpp"
#include "src/capture/frames.hpp"
#include "src/capture/gdi.hpp"

namespace capture {

// What the encode thread needs of an H.264 encoder.
class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;
  virtual const std::string& name() const = 0;
  virtual bool hardware() const = 0;
  virtual bool takes_textures() const = 0;
  virtual std::uint32_t mean_rate() const = 0;
  virtual void follow_mean_rate(std::uint32_t rate) = 0;
  virtual bool buffer_refused() const = 0;
  virtual void set_next_duration(Nanos d) = 0;
  virtual bool take_skipped() = 0;
  virtual qm::Result<qm::Bytes> encode_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                                            bool keyframe, bool repeat) = 0;
  // NV12 bytes (valid only with bytes_valid) and, optionally, the texture.
  virtual qm::Result<qm::Bytes> encode_nv12(const Nv12Pixels& p, std::uint32_t w, std::uint32_t h, bool keyframe,
                                            bool repeat) = 0;
};

struct EncoderRequest {
  std::string label;
  std::uint32_t width = 0, height = 0, fps = 0, peak_rate = 0;
  std::optional<DeviceHandle> device;
  std::optional<std::uint32_t> mean_rate;
};
using EncoderOpener = std::function<qm::Result<std::unique_ptr<StreamEncoder>>(const EncoderRequest&)>;

// The real encoders of the encode module.
qm::Result<std::unique_ptr<StreamEncoder>> open_stream_encoder(const EncoderRequest& r);

// The generation the encode thread compares; the encode module's by default.
using GenerationFn = std::uint64_t (*)();

struct EncodeThreadArgs {
  std::string label;  // "main" or "monitor"
  std::shared_ptr<PictureSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ThreadQueue<EncodeResult>> results;
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<FrameNotice> notice;
  std::shared_ptr<PicStatus> picture;
  bool main = true;
  EncoderOpener opener = open_stream_encoder;
  GenerationFn generation = nullptr;
};

// The thread body; returns when the stop flag is seen.
void encode_thread(EncodeThreadArgs a);

// The capture loop's handle on its encode thread.
class EncodeThread {
 public:
  // Starts "quillmere-encode-" + label.
  static qm::Result<std::unique_ptr<EncodeThread>> start(EncodeThreadArgs a);
  ~EncodeThread();  // stop_encode_thread
  std::shared_ptr<ThreadQueue<EncodeResult>> results() const { return results_; }

 private:
  std::shared_ptr<PictureSlot> slot_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<ThreadQueue<EncodeResult>> results_;
  std::thread thread_;
};

// Clamps a frame duration to 1 ms .. 1 s.
Nanos clamp_duration(Nanos d);
// The reason line's changes: "size a -> b", "fps a -> b", "peak a -> b kbit/s".
std::string reopen_changes(std::uint32_t ow, std::uint32_t oh, std::uint32_t ofps, std::uint32_t opeak,
                           std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t peak);

}  // namespace capture
