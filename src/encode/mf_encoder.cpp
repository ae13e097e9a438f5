#include "src/encode/mf_encoder.hpp"

#include <algorithm>

#include "src/encode/video.hpp"

namespace encode {

RatePlan rate_plan(std::uint32_t peak, std::uint32_t fps, std::optional<std::uint32_t> mean) {
  const std::uint64_t P = peak <= 200000 ? 200000 : peak;
  std::uint64_t M;
  if (mean) {
    M = *mean <= 200000 ? 200000 : *mean;
  } else {
    M = std::min<std::uint64_t>(P, std::max<std::uint64_t>(7 * P / 10, 200000));
  }
  const std::uint64_t F = std::max<std::uint32_t>(fps, 1);
  std::uint64_t gop = std::min<std::uint64_t>(4 * F, 0xFFFFFFFFull);
  if (gop < 16) gop = 15;
  const std::uint64_t doubled = std::min<std::uint64_t>(2 * (M / std::min<std::uint64_t>(F, 30)), 0xFFFFFFFFull);
  const std::uint64_t buffer = std::max<std::uint64_t>(M / 4, doubled);
  return RatePlan{static_cast<std::uint32_t>(M), static_cast<std::uint32_t>(buffer), static_cast<std::uint32_t>(gop)};
}

namespace {
bool starts_with_code(std::span<const std::uint8_t> d) {
  return (d.size() > 3 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) ||
         (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1);
}
}  // namespace

qm::Bytes to_annexb(std::span<const std::uint8_t> d) {
  qm::Bytes in(d.begin(), d.end());
  if (starts_with_code(d)) return in;
  qm::Bytes out;
  std::size_t p = 0;
  bool any = false;
  while (d.size() - p >= 4) {
    const std::size_t n = (std::size_t{d[p]} << 24) | (std::size_t{d[p + 1]} << 16) | (std::size_t{d[p + 2]} << 8) | d[p + 3];
    if (n == 0 || n > d.size() - p - 4) return in;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(p + 4), d.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
    p += 4 + n;
    any = true;
  }
  return any ? out : in;
}

qm::Bytes with_sequence_header(std::span<const std::uint8_t> header, qm::Bytes packet, bool keyframe) {
  if (!keyframe || header.empty()) return packet;
  auto types = nal_types(packet);
  if (std::find(types.begin(), types.end(), 7) != types.end()) return packet;
  qm::Bytes out;
  if (starts_with_code(header)) {
    out.assign(header.begin(), header.end());
  } else if ((header[0] & 0x1F) == 7) {
    out = {0, 0, 0, 1};
    out.insert(out.end(), header.begin(), header.end());
  } else {
    out = to_annexb(header);
  }
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

class MfEncoder {
 public:
  std::string name;
};

void release(MfEncoder* e) { delete e; }

qm::Result<MfEncoderPtr> open_hardware(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::optional<GpuDevice>, std::optional<std::uint32_t>) {
  return qm::fail("no hardware H.264 encoder");
}

const std::string& mf_name(const MfEncoder& e) { return e.name; }
bool mf_takes_textures(const MfEncoder&) { return false; }
void mf_stop_textures(MfEncoder&) {}
std::uint32_t mf_mean_rate(const MfEncoder&) { return 0; }
void mf_follow_mean_rate(MfEncoder&, std::uint32_t) {}
bool mf_buffer_refused(const MfEncoder&) { return false; }
void mf_set_duration(MfEncoder&, std::chrono::nanoseconds) {}
qm::Result<qm::Bytes> encode_hardware(MfEncoder&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, bool) {
  return qm::fail("hardware encoder produced no packet");
}
qm::Result<qm::Bytes> encode_texture(MfEncoder&, GpuTexture, bool) { return qm::fail("hardware encoder produced no packet"); }

}  // namespace encode
