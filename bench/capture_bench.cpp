// The capture path per frame of a 1920x1080 screen: a GDI copy (the real one
// on Windows, the stand-in's elsewhere), the CPU scale to the encode size
// (against GDI's HALFTONE stretch, in time and PSNR) and the BT.601
// conversion to NV12.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/capture.hpp"
#include "src/capture/device.hpp"
#include "src/capture/gdi.hpp"
#include "src/capture/screens.hpp"
#include "src/encode/video.hpp"

namespace {

double per_frame_ms(int n, const std::function<void()>& f) {
  f();  // warm
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Of the colour channels; alpha is not shown.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
    ++n;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

}  // namespace

int main() {
  const std::uint32_t W = 1920, H = 1080;
#ifndef _WIN32
  platform::capture::Pixels desk{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4)};
  for (std::size_t i = 0; i < desk.bgra.size(); ++i) desk.bgra[i] = static_cast<std::uint8_t>(i * 7);
  platform::capture::standin::set_desktop(0, 0, desk);
  const char* copy_kind = "stand-in GDI copy";
#else
  const char* copy_kind = "GDI copy (BitBlt + GetDIBits)";
#endif
  capture::Rect r{0, 0, static_cast<std::int32_t>(W), static_cast<std::int32_t>(H)};
  // Each run of copies keeps its section between copies, as the capture
  // loop and the copy thread do.
  platform::capture::CopyTarget target, scaled_target, halftone_target;
  std::vector<std::uint8_t> frame;
  bool copy_ok = true;
  double copy = per_frame_ms(30, [&] {
    // The capture loop lends the last copy's storage to the next one.
    auto c = capture::gdi_copy(r, std::move(frame), &target);
    if (!c) {
      copy_ok = false;
      return;
    }
    frame = std::move(c->bgra);
  });
  if (!copy_ok || frame.size() != static_cast<std::size_t>(W) * H * 4) {
    std::printf("%s failed; using a synthetic frame\n", copy_kind);
    frame.assign(static_cast<std::size_t>(W) * H * 4, 0);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
  }
  std::vector<std::uint8_t> scaled_frame;
  double scaled_copy = per_frame_ms(30, [&] {
    auto c = capture::gdi_copy_scaled(r, 720, std::move(scaled_frame), &scaled_target);
    if (c) scaled_frame = std::move(c->bgra);
  });
  // GDI's own stretch, which the scaled copy used to ask for, and how far
  // the loop's scaler is from it on the same screen.
  auto [hw, hh] = video::encode_size(W, H, 720);
  std::vector<std::uint8_t> halftone;
  double halftone_copy = per_frame_ms(30, [&] {
    auto c = platform::capture::gdi_copy(0, 0, static_cast<std::int32_t>(W), static_cast<std::int32_t>(H), hw, hh,
                                         std::move(halftone), &halftone_target);
    if (c) halftone = std::move(c->bgra);
  });
  const double scaled_psnr = psnr(scaled_frame, halftone);
  std::vector<std::uint8_t> nv12;
  double convert = per_frame_ms(60, [&] { video::bgra_to_nv12(frame, W, H, nv12); });
  std::vector<std::uint8_t> small;
  auto [tw, th] = video::encode_size(W, H, 720);
  double scale = per_frame_ms(60, [&] { video::scale_bgra(frame, W, H, tw, th, small); });
  std::vector<std::uint8_t> nv12s;
  double convert_small = per_frame_ms(60, [&] { video::bgra_to_nv12(small, tw, th, nv12s); });

  // In GDI-only mode the loop tries the graphics device again every second;
  // what a try costs is time the loop does not copy.
  double device_try = -1;
  bool device_ok = false;
  if (auto screens = screens::list(); !screens.empty()) {
    device_try = per_frame_ms(5, [&] { device_ok = capture::open_device(screens.front()).has_value(); });
  }

  std::printf("capture path, %ux%u, per frame:\n", W, H);
  std::printf("  %-42s %8.2f ms\n", copy_kind, copy);
  std::printf("  %-42s %8.2f ms\n", "GDI copy + scale_bgra to 1280x720", scaled_copy);
  std::printf("  %-42s %8.2f ms\n", "GDI copy stretched to 1280x720 (HALFTONE)", halftone_copy);
  std::printf("  %-42s %8.2f dB\n", "scale_bgra against HALFTONE, PSNR", scaled_psnr);
  std::printf("  %-42s %8.2f ms\n", "BGRA -> NV12, 1920x1080", convert);
  std::printf("  %-42s %8.2f ms\n", "scale_bgra 1920x1080 -> 1280x720", scale);
  std::printf("  %-42s %8.2f ms\n", "BGRA -> NV12, 1280x720", convert_small);
  std::printf("  %-42s %8.2f ms\n", "copy + NV12 at 1080p", copy + convert);
  std::printf("  %-42s %8.2f ms\n", "copy + scale + NV12 at 720p", copy + scale + convert_small);
  if (device_try >= 0)
    std::printf("  %-42s %8.2f ms (%s)\n", "graphics device try, once a second", device_try,
                device_ok ? "opened" : "failed");
  return 0;
}
