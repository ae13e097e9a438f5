#include "src/encode/encode.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

void set_software_video(bool on) {
  if (SOFTWARE_VIDEO.exchange(on) == on) return;
  ENCODER_GENERATION.fetch_add(1);
}

bool software_video() { return SOFTWARE_VIDEO; }

}  // namespace encode
