#pragma once
// The OpenH264 library: where it lives, how it is checked and opened, and the
// software encoder and decoder made from it.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

class ISVCEncoder;
class ISVCDecoder;

namespace encode {

inline constexpr std::string_view kLibraryName = "openh264-2.6.0-win64.dll";
inline constexpr std::string_view kNeedLocalAppData = "OpenH264 needs the user Local AppData folder.";
inline constexpr std::string_view kNotDownloaded =
    "OpenH264 is not downloaded. Turn on Use software video to download it from Cisco.";
inline constexpr std::string_view kNotReady = "OpenH264 is not ready";
inline constexpr std::string_view kElevatedRefusal =
    "Software video is unavailable while Quillmere runs as administrator, because the OpenH264 file is in a folder "
    "you can change and this copy will not change that folder.";
inline constexpr std::string_view kNotCisco = "OpenH264 download was not the Cisco program";
inline constexpr std::string_view kWrongDigest = "OpenH264 download did not match Cisco's file";
inline constexpr std::string_view kNotEvenYuv = "frame is not even YUV";
inline constexpr std::string_view kTooLarge = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// "OpenH264 could not be downloaded (" reason "). Software video is ..."
std::string download_failure_text(std::string_view reason);

// The last library file failed verification, or the last download failed.
extern std::atomic<bool> OPENH264_DOWNLOAD_FAILED;
// Serialises everything that reads or replaces the library file.
std::mutex& openh264_file_lock();

// LOCALAPPDATA\Quillmere\openh264-2.6.0-win64.dll; a missing, empty or
// relative value is refused.
qm::Result<std::filesystem::path> openh264_file_path(std::optional<std::string> local_app_data);
qm::Result<std::filesystem::path> openh264_path();
// At least 64 bytes, "MZ", and the built-in SHA-256 digest.
qm::Result<void> verify_download(std::span<const std::uint8_t> bytes);

// One reference on the loaded module and its entry points.
struct OpenH264Library {
  void* module = nullptr;
  int (*create_encoder)(ISVCEncoder**) = nullptr;
  void (*destroy_encoder)(ISVCEncoder*) = nullptr;
  void* get_decoder_capability = nullptr;
  long (*create_decoder)(ISVCDecoder**) = nullptr;
  void (*destroy_decoder)(ISVCDecoder*) = nullptr;
  void* get_codec_version = nullptr;
  void* get_codec_version_ex = nullptr;
  OpenH264Library() = default;
  OpenH264Library(const OpenH264Library&) = delete;
  OpenH264Library& operator=(const OpenH264Library&) = delete;
  ~OpenH264Library();
};
using LibraryRef = std::unique_ptr<OpenH264Library>;

// Tries the file lock, then loads (checked once per process).
qm::Result<LibraryRef> load_openh264();
qm::Result<LibraryRef> open_library(const std::filesystem::path& p);

class SoftwareEncoder {
 public:
  ~SoftwareEncoder();
  // Encodes I420 planes (strides w, w/2, w/2); Annex-B, possibly empty when
  // the encoder skipped the frame.
  qm::Result<qm::Bytes> encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                               std::span<const std::uint8_t> v, std::uint32_t w, std::uint32_t h, bool keyframe);
  std::uint32_t fps() const { return fps_; }
  std::uint32_t peak_rate() const { return peak_; }
  // The time from the previous picture to the next one. The rate control
  // budgets bits by these times, so pictures that come slower than the fps
  // still get the whole rate; without it the next picture counts 1 / fps.
  void set_next_duration(std::chrono::nanoseconds d) { next_duration_ = d; }

 private:
  friend qm::Result<std::unique_ptr<SoftwareEncoder>> create_openh264_encoder(std::uint32_t, std::uint32_t);
  SoftwareEncoder() = default;
  ISVCEncoder* enc_ = nullptr;
  LibraryRef lib_;
  std::uint32_t fps_ = 1, peak_ = 200000;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
  bool initialised_ = false;
  bool psnr_ = false;  // the library lays frames out as 2.6 does
  std::optional<std::chrono::nanoseconds> next_duration_;
  std::chrono::nanoseconds clock_{0};  // the time stamp of the last picture
};

qm::Result<std::unique_ptr<SoftwareEncoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t peak_rate);

// A decoded I420 picture, valid until the next decode.
struct DecodedPicture {
  std::uint32_t width = 0, height = 0, luma_stride = 0, chroma_stride = 0;
  std::span<const std::uint8_t> y, u, v;
};

class Decoder {
 public:
  ~Decoder();
  static qm::Result<std::unique_ptr<Decoder>> create();
  // A picture, none when the decoder gave none yet, or an error (then the
  // decoder should be dropped).
  qm::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> annexb);

 private:
  Decoder() = default;
  ISVCDecoder* dec_ = nullptr;
  LibraryRef lib_;
};

#ifdef QM_TEST_HOOKS
// Forgets the path cache so a test can load from another folder (the pinned
// mark stays, as in a real process).
void forget_loaded_path();
#endif

}  // namespace encode
