#pragma once
// Inside of the encoder holder, shared by the holder's source files.
#include <string>
#include <vector>

#include "src/encode/video_encoder.hpp"

namespace encode {

struct VideoEncoder::Impl {
  std::string name;
  std::string label;
  std::vector<std::uint8_t> nv12;
  std::uint32_t fps = 0;
  std::uint32_t peak_rate = 0;
  bool skipped = false;
};

}  // namespace encode
