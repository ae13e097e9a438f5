// OpenH264 encode of 1920x1080 screen pictures at 30 fps through the host's
// own path (BGRA -> I420 conversion and the software encoder; and the NV12
// input the GPU scaler hands over), against GStreamer's openh264enc given
// the same pictures as I420. Prints milliseconds and CPU per frame.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/encode/openh264.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080, FPS = 30, PEAK = 2600000;

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// A desktop: a fixed pattern of "text" rows, a window that moves 6 pixels a
// frame and a scrolling area inside it.
std::vector<std::uint8_t> frame(int n) {
  std::vector<std::uint8_t> p(std::size_t{W} * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* q = &p[(std::size_t{y} * W + x) * 4];
      const bool glyph = (y % 18) < 12 && ((x * 7 + y * 3) % 11) < 4 && (x / 300 + y / 90) % 3 != 0;
      const std::uint8_t bg = static_cast<std::uint8_t>(200 + (x * 40 / W));
      q[0] = glyph ? 30 : bg;
      q[1] = glyph ? 30 : static_cast<std::uint8_t>(bg - 20);
      q[2] = glyph ? 30 : static_cast<std::uint8_t>(bg - 60);
      q[3] = 255;
    }
  const int wx = 100 + (n * 6) % 1000, wy = 150;
  for (int y = wy; y < wy + 600; ++y)
    for (int x = wx; x < wx + 800; ++x) {
      std::uint8_t* q = &p[(std::size_t(y) * W + std::size_t(x)) * 4];
      const int sy = y - wy + n * 4;
      const bool line = (sy % 20) < 14 && ((x * 5 + sy) % 9) < 5;
      q[0] = line ? 20 : 250;
      q[1] = line ? 20 : 250;
      q[2] = line ? 120 : 250;
    }
  return p;
}

struct Figures {
  double wall_ms_mean = 0, wall_ms_p95 = 0, cpu_ms = 0;
  std::size_t bytes = 0;
};

Figures report(std::vector<double>& ms, double cpu_s, std::size_t bytes, std::size_t n) {
  Figures f;
  for (double v : ms) f.wall_ms_mean += v;
  f.wall_ms_mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  f.wall_ms_p95 = ms[ms.size() * 95 / 100];
  f.cpu_ms = cpu_s * 1000.0 / static_cast<double>(n);
  f.bytes = bytes;
  return f;
}
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 150;
  const auto dir = std::filesystem::temp_directory_path() / "qm-h264-bench";
  std::filesystem::create_directories(dir / "Quillmere");
  std::filesystem::copy_file(QM_TEST_OPENH264_DLL, dir / "Quillmere" / "openh264-2.6.0-win64.dll",
                             std::filesystem::copy_options::overwrite_existing);
  setenv("LOCALAPPDATA", dir.c_str(), 1);

  std::printf("making %d pictures of %ux%u...\n", n, W, H);
  std::vector<std::vector<std::uint8_t>> bgra;
  for (int i = 0; i < n; ++i) bgra.push_back(frame(i));
  // The same pictures as I420 (for GStreamer) and NV12 (the GPU path's form).
  const auto i420_path = dir / "frames.i420";
  std::vector<std::vector<std::uint8_t>> nv12(n);
  {
    std::ofstream f(i420_path, std::ios::binary);
    std::vector<std::uint8_t> y, u, v;
    for (int i = 0; i < n; ++i) {
      video::bgra_to_i420(bgra[i], W, H, y, u, v);
      f.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
      f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
      f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
      video::bgra_to_nv12(bgra[i], W, H, nv12[i]);
    }
  }

  auto run = [&](bool from_bgra) {
    auto enc = encode::open_software(FPS, PEAK, "benchmark");
    if (!enc) {
      std::fprintf(stderr, "OpenH264: %s\n", enc.error().text.c_str());
      std::exit(1);
    }
    std::vector<double> ms;
    std::size_t bytes = 0;
    const double c0 = self_cpu();
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto out = from_bgra ? video::encode_picture(*enc, bgra[i], W, H, i == 0, false)
                           : encode::encode_nv12_software(*enc, nv12[i], W, H, i == 0);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!out) {
        std::fprintf(stderr, "encode: %s\n", out.error().text.c_str());
        std::exit(1);
      }
      bytes += out->size();
    }
    return report(ms, self_cpu() - c0, bytes, static_cast<std::size_t>(n));
  };
  const Figures bgra_f = run(true);
  const Figures nv12_f = run(false);

  // GStreamer's openh264enc on the same pictures, as close to our settings
  // as its properties go.
  const auto gst_out = dir / "gst.h264";
  const std::string caps = "rawvideoparse width=1920 height=1080 format=i420 framerate=30/1";
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "filesrc", "location=" + i420_path.string(), "!",
                                   "rawvideoparse", "width=1920", "height=1080", "format=i420", "framerate=30/1", "!",
                                   "openh264enc", "usage-type=screen", "bitrate=2600000", "rate-control=bitrate",
                                   "complexity=medium", "multi-thread=1", "gop-size=0", "enable-frame-skip=true", "!",
                                   "filesink", "location=" + gst_out.string()};
  (void)caps;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  double gst_wall = -1, gst_cpu = -1;
  pid_t pid = 0;
  const auto g0 = Clock::now();
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, av.data(), environ) == 0) {
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    gst_wall = std::chrono::duration<double, std::milli>(Clock::now() - g0).count();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) gst_cpu = cpu_seconds(ru) * 1000.0;
    else gst_wall = -1;
  }
  // GStreamer's fixed start-up (reading no frames), to take off its figure.
  double gst_start = 0;
  {
    std::vector<std::string> a0 = {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "!",
                                   "video/x-raw,format=I420,width=16,height=16", "!", "openh264enc", "!", "fakesink"};
    std::vector<char*> v0;
    for (auto& a : a0) v0.push_back(a.data());
    v0.push_back(nullptr);
    const auto s0 = Clock::now();
    if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, v0.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      gst_start = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    }
  }

  std::printf("frames: %d at %ux%u, %u fps, peak %u bit/s\n", n, W, H, FPS, PEAK);
  std::printf("ours, BGRA (convert + encode): %.2f ms/frame mean, %.2f p95, CPU %.2f ms/frame, %.1f kB/frame\n",
              bgra_f.wall_ms_mean, bgra_f.wall_ms_p95, bgra_f.cpu_ms, bgra_f.bytes / 1000.0 / n);
  std::printf("ours, NV12 (encode):           %.2f ms/frame mean, %.2f p95, CPU %.2f ms/frame, %.1f kB/frame\n",
              nv12_f.wall_ms_mean, nv12_f.wall_ms_p95, nv12_f.cpu_ms, nv12_f.bytes / 1000.0 / n);
  if (gst_wall > 0) {
    const double per = (gst_wall - gst_start) / n;
    std::error_code ec;
    const auto gst_bytes = std::filesystem::file_size(gst_out, ec);
    std::printf("gstreamer openh264enc (I420 file): %.2f ms/frame (start-up %.0f ms taken off), CPU %.2f ms/frame, "
                "%.1f kB/frame\n",
                per, gst_start, gst_cpu / n, ec ? 0.0 : static_cast<double>(gst_bytes) / 1000.0 / n);
    std::printf("ratio ours BGRA (the host's path) / gstreamer: wall %.2f, CPU %.2f\n", bgra_f.wall_ms_mean / per,
                bgra_f.cpu_ms / (gst_cpu / n));
    std::printf("ratio ours NV12 / gstreamer: wall %.2f, CPU %.2f\n", nv12_f.wall_ms_mean / per,
                nv12_f.cpu_ms / (gst_cpu / n));
  } else {
    std::printf("gstreamer openh264enc: not available\n");
  }
  std::printf("budget at 30 fps: 33.3 ms/frame; ours NV12 uses %.0f %% of one core\n", nv12_f.cpu_ms / 33.33 * 100);
  return 0;
}
