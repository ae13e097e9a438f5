#include "src/encode/check.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "src/encode/holder.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video.hpp"

namespace encode {
namespace {
std::mutex g_fail_mu;
std::vector<Mono> g_failures;
std::mutex g_hook_mu;
std::function<void()> g_keyframe_clearer;
std::atomic<qm::Clock*> g_clock{nullptr};

long long whole_seconds(Mono from, Mono to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

struct Yuv {
  std::uint8_t y, u, v;
};

void finish(Samples& s, const std::array<Yuv, 64>& px) {
  int green = 0, top = 0;
  std::uint8_t mn = 255, mx = 0;
  for (int i = 0; i < 64; ++i) {
    const Yuv& p = px[i];
    s.y[i] = p.y;
    mn = std::min(mn, p.y);
    mx = std::max(mx, p.y);
    const bool g = (p.y | p.u | p.v) < 16 || (p.y > 40 && p.u <= 99 && p.v <= 119);
    if (g) {
      ++green;
      if (i < 24) ++top;
    }
  }
  s.green_picture = green * 10 >= 9 * 64 && mx - mn < 21;
  s.green_top = top * 10 >= 168;
}

template <class Read>
Samples sample_grid(std::uint32_t w, std::uint32_t h, Read read) {
  Samples s;
  if (w < 2 || h < 2) return s;
  std::array<Yuv, 64> px{};
  for (std::uint32_t v = 0; v < 8; ++v) {
    const std::uint32_t y = std::min(h - 1, (v * h + h / 2) / 8);
    for (std::uint32_t j = 0; j < 8; ++j) {
      const std::uint32_t x = std::min(w - 1, (j * w + w / 2) / 8);
      px[v * 8 + j] = read(x, y);
    }
  }
  finish(s, px);
  return s;
}

std::uint8_t at(std::span<const std::uint8_t> b, std::size_t i, std::uint8_t missing) {
  return i < b.size() ? b[i] : missing;
}
}  // namespace

qm::Clock& check_clock() {
  qm::Clock* c = g_clock.load();
  return c ? *c : qm::real_clock();
}
#ifdef QM_TEST_HOOKS
void steer_check_clock(qm::Clock* c) { g_clock = c; }
#endif

Samples sample_source(const SourcePixels& src) {
  const std::uint32_t w = src.width, h = src.height;
  const auto b = src.bytes;
  if (src.kind == PixelKind::Nv12) {
    return sample_grid(w, h, [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t ui = std::size_t{w} * (h + y / 2) + (x & ~1u);
      return Yuv{at(b, std::size_t{y} * w + x, 0), at(b, ui, 128), at(b, ui + 1, 128)};
    });
  }
  return sample_grid(w, h, [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = 4 * (std::size_t{y} * w + x);
    if (i + 2 >= b.size()) return Yuv{0, 128, 128};
    const int B = b[i], G = b[i + 1], R = b[i + 2];
    return Yuv{video::luma(B, G, R), static_cast<std::uint8_t>(video::chroma_u(B, G, R) + 128),
               static_cast<std::uint8_t>(video::chroma_v(B, G, R) + 128)};
  });
}

Samples sample_decoded(const DecodedPicture& p) {
  return sample_grid(p.width, p.height, [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t ci = std::size_t{y / 2} * p.chroma_stride + x / 2;
    return Yuv{at(p.y, std::size_t{y} * p.luma_stride + x, 0), at(p.u, ci, 128), at(p.v, ci, 128)};
  });
}

std::uint64_t update_signature(PictureSignature& sig, const std::array<std::uint8_t, 64>& y) {
  for (int i = 0; i < 64; ++i) {
    const int Y = y[i];
    if (!sig.valid) {
      sig.q[i] = static_cast<std::uint8_t>(Y / 8);
      continue;
    }
    const int q = sig.q[i];
    const bool below = q != 0 && Y < 8 * q - 2;
    if (below || Y > 8 * q + 9) sig.q[i] = static_cast<std::uint8_t>(Y / 8);
  }
  sig.valid = true;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : sig.q) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool note_output(OutputWatch& w, Mono now, std::span<const std::uint8_t> output, bool repeat) {
  const bool slice = has_slice(output);
  const bool same = output.size() == w.last.size() && std::equal(output.begin(), output.end(), w.last.begin());
  if (slice && (!same || repeat)) {
    w.last.assign(output.begin(), output.end());
    w.since = now;
    w.logged = false;
    return false;
  }
  if (!w.since) {
    w.since = now;
    return false;
  }
  const bool stalled = whole_seconds(*w.since, now) >= 3;
  if (stalled && repeat && !w.logged) {
    w.logged = true;
    qm::err_line("Quillmere: the graphics encoder produced no picture while the desktop was still.");
  }
  return stalled;
}

bool output_is_usable(std::span<const std::uint8_t> out, bool keyframe, bool stalled) {
  if (stalled || out.size() < 5) return false;
  const bool start = (out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1) || (out[0] == 0 && out[1] == 0 && out[2] == 1);
  if (!start) return false;
  if (!keyframe) return true;
  auto t = nal_types(out);
  return std::find(t.begin(), t.end(), 5) != t.end() && std::find(t.begin(), t.end(), 7) != t.end();
}

std::uint32_t note_failure(Mono now) {
  std::lock_guard lk(g_fail_mu);
  std::erase_if(g_failures, [&](Mono e) { return whole_seconds(e, now) >= 10; });
  g_failures.push_back(now);
  return static_cast<std::uint32_t>(g_failures.size());
}

void clear_failures() {
  {
    std::lock_guard lk(g_fail_mu);
    g_failures.clear();
  }
  std::function<void()> fn;
  {
    std::lock_guard lk(g_hook_mu);
    fn = g_keyframe_clearer;
  }
  if (fn) fn();
}

void set_keyframe_requests_clearer(std::function<void()> fn) {
  std::lock_guard lk(g_hook_mu);
  g_keyframe_clearer = std::move(fn);
}

Judgement judge_output(CheckState& st, Mono now, const SourcePixels& src, bool keyframe, bool repeat,
                       std::span<const std::uint8_t> output,
                       const std::function<std::optional<DecodedPicture>()>& decode) {
  Judgement j;
  j.stalled = note_output(st.watch, now, output, repeat);
  const Samples s = sample_source(src);
  const std::uint64_t hs = update_signature(st.source_sig, s.y);
  ++st.check_count;
  if (st.check_count % 4 == 0 && st.check_count != 0) {
    if (auto pic = decode()) {
      const Samples d = sample_decoded(*pic);
      const std::uint64_t hd = update_signature(st.decoded_sig, d.y);
      StillTracker& t = st.still;
      if (!t.valid) {
        t.valid = true;
        t.source_hash = hs;
        t.decoded_hash = hd;
      } else if (hd != t.decoded_hash) {
        t.decoded_hash = hd;
        t.source_hash = hs;
        t.still_since.reset();
      } else if (hs == t.source_hash) {
        t.still_since.reset();
      } else {
        if (!t.still_since) t.still_since = now;
        j.still = whole_seconds(*t.still_since, now) >= 3;
      }
      j.green = d.green_picture && !s.green_picture;
      j.green_top = d.green_top && !s.green_top;
    }
  }
  j.bad = !output_is_usable(output, keyframe, j.stalled);
  return j;
}

qm::Result<qm::Bytes> check_hardware_output(VideoEncoder& enc, const SourcePixels& src, std::uint32_t width,
                                            std::uint32_t height, bool keyframe, bool repeat, qm::Bytes output) {
  auto& e = enc.impl();
  qm::Clock& clock = check_clock();
  const Mono now = clock.now();
  auto decode = [&]() -> std::optional<DecodedPicture> {
    if (!e.decoder) {
      const std::int64_t wall = std::max<std::int64_t>(clock.wall_ms(), 0);
      if (static_cast<std::uint64_t>(wall) < DECODER_RETRY_AT.load()) return std::nullopt;
      auto d = Decoder::create();
      if (!d) {
        DECODER_RETRY_AT = static_cast<std::uint64_t>(wall) + 2000;
        return std::nullopt;
      }
      e.decoder = std::move(*d);
    }
    auto pic = e.decoder->decode(output);
    if (!pic) {
      e.decoder.reset();
      return std::nullopt;
    }
    return *pic;
  };
  const Judgement j = judge_output(e.check, now, src, keyframe, repeat, output, decode);
  if (!j.still && !j.green && !j.green_top && !j.bad) {
    clear_failures();
    return output;
  }
  std::string_view reason = j.green ? kReasonGreen : j.still ? kReasonStill : j.stalled ? kReasonStalled : kReasonUnusable;
  return switch_to_software(enc, src, width, height, reason, std::move(output), qm::Error{std::string(reason)});
}

qm::Result<qm::Bytes> switch_to_software(VideoEncoder& enc, const SourcePixels& src, std::uint32_t width,
                                         std::uint32_t height, std::string_view reason,
                                         std::optional<qm::Bytes> output, qm::Error error) {
  auto& e = enc.impl();
  const std::uint32_t n = note_failure(check_clock().now());
  if (n >= 3 && !OPENH264_MISSING.load()) {
    auto sw = create_openh264_encoder(e.fps, e.peak_rate);
    if (!sw) {
      OPENH264_MISSING = true;
      if (!SOFTWARE_VIDEO.load()) set_last_problem(kNotDownloaded);
    } else {
      e.hw.reset();
      e.sw = std::move(*sw);
      e.name = "OpenH264";
      HARDWARE_ENCODER_ACTIVE = false;
      clear_failures();
      if (!SOFTWARE_VIDEO.exchange(true)) {
        ENCODER_GENERATION.fetch_add(1);
        set_last_problem(reason);
        qm::err_line("Quillmere: " + std::string(reason) + ", so video is using OpenH264.");
      }
      if (src.kind == PixelKind::Nv12) return encode_nv12_software(enc, src.bytes, width, height, true);
      return video::encode_picture(enc, src.bytes, width, height, true, false);
    }
  }
  if (OPENH264_MISSING.load() && SOFTWARE_VIDEO.load() && output) return std::move(*output);
  return std::unexpected(std::move(error));
}

}  // namespace encode
