#pragma once
// Inside of the encoder holder, shared by the holder's source files.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/encode/check.hpp"
#include "src/encode/mf_encoder.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

struct VideoEncoder::Impl {
  std::string name;
  std::string label;
  std::vector<std::uint8_t> nv12;
  CheckState check;
  std::unique_ptr<Decoder> decoder;
  MfEncoderPtr hw;        // the hardware variant
  std::unique_ptr<SoftwareEncoder> sw;  // the software variant
  std::vector<std::uint8_t> y, u, v;    // I420 planes for the software encoder
  std::uint32_t fps = 0;
  std::uint32_t peak_rate = 0;
  bool skipped = false;
};

// The software encode step on the holder's planes.
qm::Result<qm::Bytes> encode_planes(VideoEncoder::Impl& e, std::uint32_t w, std::uint32_t h, bool keyframe);
// Builds a software holder around a created encoder.
VideoEncoder software_holder(std::unique_ptr<SoftwareEncoder> sw, std::uint32_t fps, std::uint32_t peak);

}  // namespace encode
