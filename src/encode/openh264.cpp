#include "src/encode/openh264.hpp"

#include <openssl/evp.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "platform/dynlib.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/writers.hpp"
#include "src/encode/problems.hpp"

namespace encode {

std::atomic<bool> OPENH264_DOWNLOAD_FAILED{false};

namespace {
namespace fs = std::filesystem;

// SHA-256 of Cisco's openh264-2.6.0-win64.dll (978,520 bytes unpacked).
constexpr std::string_view kCiscoDigest = "2076cb5675ec6c1a4c70e7a2a322552f547b6eeed649d6dfcd9e02a543b24691";

std::atomic<bool> g_pinned{false};
std::mutex g_cache_mu;
std::optional<fs::path> g_cache;

std::string sha256_hex(std::span<const std::uint8_t> b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return qm::to_hex(std::span<const std::uint8_t>(md, n));
}

qm::Error refuse_elevated() {
  set_last_problem(kElevatedRefusal);
  return qm::Error{std::string(kElevatedRefusal)};
}

std::string strip_long(std::string s) {
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  return s;
}
}  // namespace

std::string download_failure_text(std::string_view reason) {
  return "OpenH264 could not be downloaded (" + std::string(reason) +
         "). Software video is unavailable until this computer can reach Cisco.";
}

std::mutex& openh264_file_lock() {
  static std::mutex m;
  return m;
}

qm::Result<fs::path> openh264_file_path(std::optional<std::string> lad) {
  if (!lad || lad->empty()) return qm::fail(std::string(kNeedLocalAppData));
  fs::path base = platform::to_path(*lad);
  if (!base.is_absolute()) return qm::fail(std::string(kNeedLocalAppData));
  return base / "Quillmere" / std::string(kLibraryName);
}

qm::Result<fs::path> openh264_path() { return openh264_file_path(platform::env_var("LOCALAPPDATA")); }

qm::Result<void> verify_download(std::span<const std::uint8_t> b) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return qm::fail(std::string(kNotCisco));
  const std::string d = sha256_hex(b);
  if (d == kCiscoDigest) return qm::ok();
#if defined(QM_TEST_HOOKS) && defined(QM_TEST_OPENH264_SHA256)
  // Test builds also take the library cross-built from Debian's source.
  if (d == QM_TEST_OPENH264_SHA256) return qm::ok();
#endif
  return qm::fail(std::string(kWrongDigest));
}

OpenH264Library::~OpenH264Library() { platform::free_library(module); }

qm::Result<LibraryRef> open_library(const fs::path& p) {
  if (!g_pinned.load()) {
    if (!p.is_absolute()) return qm::fail(std::string(kNeedLocalAppData));
    auto pin = platform::load_library_system_deps(p);
    if (!pin) return qm::fail(download_failure_text(pin.error().text));
    g_pinned = true;
  }
  auto h = platform::load_library(p);
  if (!h) return qm::fail(download_failure_text("LoadLibraryExW failed"));
  auto lib = std::make_unique<OpenH264Library>();
  lib->module = *h;
  auto sym = [&](const char* n) { return platform::library_symbol(*h, n); };
  lib->create_encoder = reinterpret_cast<int (*)(ISVCEncoder**)>(sym("WelsCreateSVCEncoder"));
  lib->destroy_encoder = reinterpret_cast<void (*)(ISVCEncoder*)>(sym("WelsDestroySVCEncoder"));
  lib->get_decoder_capability = sym("WelsGetDecoderCapability");
  lib->create_decoder = reinterpret_cast<long (*)(ISVCDecoder**)>(sym("WelsCreateDecoder"));
  lib->destroy_decoder = reinterpret_cast<void (*)(ISVCDecoder*)>(sym("WelsDestroyDecoder"));
  lib->get_codec_version = sym("WelsGetCodecVersion");
  lib->get_codec_version_ex = sym("WelsGetCodecVersionEx");
  return lib;
}

qm::Result<LibraryRef> load_openh264() {
  std::unique_lock file_lock(openh264_file_lock(), std::try_to_lock);
  if (!file_lock.owns_lock()) return qm::fail(std::string(kNotReady));
  std::lock_guard cache_lock(g_cache_mu);
  if (g_cache) return open_library(*g_cache);
  QM_TRY(fs::path path, openh264_path());
  const bool elev = elevated();
  if (elev) {
    fs::path folder = path.has_parent_path() ? path.parent_path() : path;
    if (platform::is_reparse_point(folder)) return std::unexpected(refuse_elevated());
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::unexpected(refuse_elevated());
    const std::string above = strip_long(platform::path_text(folder.parent_path()));
    if (above.empty() || platform::is_reparse_point(platform::to_path(above)) ||
        !platform::only_admins_can_change(platform::to_path(above)))
      return std::unexpected(refuse_elevated());
  }
  auto file = platform::ReadLockedFile::open(path);
  if (!file) return qm::fail(std::string(kNotDownloaded));
  auto bytes = file->read_all();
  if (!bytes) return qm::fail(std::string(kNotDownloaded));
  if (auto v = verify_download(*bytes); !v) {
    file.reset();
    if (!platform::is_reparse_point(path)) platform::delete_file(path);
    OPENH264_DOWNLOAD_FAILED = true;
    return std::unexpected(v.error());
  }
  std::string final_text = file->final_path();
  fs::path load_path = path;
  if (final_text.empty()) {
    if (elev) return std::unexpected(refuse_elevated());
  } else {
    load_path = platform::to_path(final_text);
  }
  auto lib = open_library(load_path);
  file.reset();
  if (!lib) return lib;
  g_cache = load_path;
  return lib;
}

#ifdef QM_TEST_HOOKS
void forget_loaded_path() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}
#endif

// ---- software encoder ----

SoftwareEncoder::~SoftwareEncoder() {
  if (enc_) {
    if (initialised_) enc_->Uninitialize();
    if (lib_ && lib_->destroy_encoder) lib_->destroy_encoder(enc_);
  }
}

namespace {
bool psnr_layout(const OpenH264Library& lib);
}  // namespace

qm::Result<std::unique_ptr<SoftwareEncoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t peak) {
  QM_TRY(LibraryRef lib, load_openh264());
  if (!lib->create_encoder || !lib->destroy_encoder) return qm::fail("OpenH264 has no encoder entry point");
  ISVCEncoder* enc = nullptr;
  int rc = lib->create_encoder(&enc);
  if (rc != 0 || !enc) return qm::fail("OpenH264 could not create an encoder (" + std::to_string(rc) + ")");
  std::unique_ptr<SoftwareEncoder> s(new SoftwareEncoder());
  s->enc_ = enc;
  s->lib_ = std::move(lib);
  s->psnr_ = psnr_layout(*s->lib_);
  s->fps_ = std::max<std::uint32_t>(fps, 1);
  s->peak_ = std::max<std::uint32_t>(peak, 200000);
  return s;
}

namespace {
// Version 2.6.0 (the one downloaded) appends PSNR switches to SEncParamExt
// and SSourcePicture and puts a PSNR triple into each SLayerBSInfo, so a
// frame's layer table is laid out differently than in the 2.3 headers we
// compile against (Debian's). Parameters and pictures get zeroed room
// behind them (the new switches stay off); the layer table is read in the
// layout of the loaded library's version.
struct LayerBSInfoPsnr {
  unsigned char uiTemporalId;
  unsigned char uiSpatialId;
  unsigned char uiQualityId;
  EVideoFrameType eFrameType;
  unsigned char uiLayerType;
  int iSubSeqId;
  int iNalCount;
  int* pNalLengthInByte;
  unsigned char* pBsBuf;
  float rPsnr[3];
};
struct FrameBSInfoPsnr {
  int iLayerNum;
  LayerBSInfoPsnr sLayerInfo[MAX_LAYER_NUM_OF_FRAME];
  EVideoFrameType eFrameType;
  int iFrameSizeInBytes;
  long long uiTimeStamp;
  SSourcePicture* pReconPic;
  bool bHaveRecon;
};
template <class T>
struct WithRoom {
  T v;
  unsigned char room[64];
};
union FrameInfo {
  SFrameBSInfo old_layout;
  FrameBSInfoPsnr psnr_layout;
};

bool psnr_layout(const OpenH264Library& lib) {
  if (!lib.get_codec_version_ex) return false;
  OpenH264Version v{};
  reinterpret_cast<void (*)(OpenH264Version*)>(lib.get_codec_version_ex)(&v);
  return v.uMajor > 2 || (v.uMajor == 2 && v.uMinor >= 6);
}

template <class Info>
void append_layers(const Info& info, qm::Bytes& out) {
  for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; ++l) {
    const auto& layer = info.sLayerInfo[l];
    std::size_t n = 0;
    for (int k = 0; k < layer.iNalCount; ++k) n += static_cast<std::size_t>(layer.pNalLengthInByte[k]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + n);
  }
}

void fill_params(SEncParamExt& p, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t rate) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = static_cast<int>(rate);
  // Bits are budgeted by the pictures' own times: a stream whose pictures
  // come slower than the fps (a slow screen copy) would otherwise be held
  // to rate / fps a picture and drop frames while it uses a part of its rate.
  p.iRCMode = RC_TIMESTAMP_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = static_cast<int>(w);
  l.iVideoHeight = static_cast<int>(h);
  l.fFrameRate = static_cast<float>(fps);
  l.iSpatialBitrate = static_cast<int>(rate);
  l.iMaxSpatialBitrate = static_cast<int>(rate);
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  // The pictures are converted with the BT.601 matrix into the limited
  // range; a stream that does not say so is decoded as BT.709 by browsers,
  // which shifts every saturated colour. The desktop's own primaries are
  // sRGB's, which are BT.709's.
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = VF_UNDEF;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_SMPTE170M;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = SPS_LISTING_AND_PPS_INCREASING;
  p.bEnableFrameSkip = true;
  // The whole quality range. OpenH264 reads a least QP of 0 as "not given"
  // and narrows screen content to 26..35; a busy screen that does not fit its
  // rate at QP 35 then loses a third of its pictures to frame skipping, and
  // what is left still runs over the rate. 1 is the least it takes as given
  // (it raises it to its own floor of 12).
  p.iMinQp = 1;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 1;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
}
}  // namespace

qm::Result<qm::Bytes> SoftwareEncoder::encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                              std::span<const std::uint8_t> v, std::uint32_t w, std::uint32_t h,
                                              bool keyframe) {
  if (std::max(w, h) > 3840 || std::min(w, h) > 2160) return qm::fail(std::string(kTooLarge));
  if (!size_ || size_->first != w || size_->second != h) {
    WithRoom<SEncParamExt> room;
    std::memset(&room, 0, sizeof room);
    SEncParamExt& p = room.v;
    enc_->GetDefaultParams(&p);
    fill_params(p, w, h, fps_, peak_);
    if (!initialised_) {
      int rc = enc_->InitializeExt(&p);
      if (rc != 0) return qm::fail("OpenH264 could not start the encoder (" + std::to_string(rc) + ")");
      initialised_ = true;
      int trace = WELS_LOG_QUIET;
      enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
      int fmt = videoFormatI420;
      enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    } else {
      int rc = enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
      if (rc != 0) return qm::fail("OpenH264 refused the new picture size (" + std::to_string(rc) + ")");
      enc_->ForceIntraFrame(true);
    }
    size_ = {w, h};
  }
  if (keyframe) enc_->ForceIntraFrame(true);
  WithRoom<SSourcePicture> pic_room;
  std::memset(&pic_room, 0, sizeof pic_room);
  SSourcePicture& pic = pic_room.v;
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = const_cast<unsigned char*>(y.data());
  pic.pData[1] = const_cast<unsigned char*>(u.data());
  pic.pData[2] = const_cast<unsigned char*>(v.data());
  {
    using namespace std::chrono;
    nanoseconds d = next_duration_.value_or(nanoseconds(1'000'000'000 / fps_));
    next_duration_.reset();
    clock_ += std::clamp<nanoseconds>(d, milliseconds(1), seconds(1));
    pic.uiTimeStamp = duration_cast<milliseconds>(clock_).count();
  }
  auto info = std::make_unique<WithRoom<FrameInfo>>();
  std::memset(info.get(), 0, sizeof *info);
  int rc = enc_->EncodeFrame(&pic, &info->v.old_layout);
  if (rc != 0) return qm::fail("OpenH264 could not encode the picture (" + std::to_string(rc) + ")");
  qm::Bytes out;
  if (psnr_) {
    if (info->v.psnr_layout.eFrameType == videoFrameTypeSkip) return out;
    append_layers(info->v.psnr_layout, out);
  } else {
    if (info->v.old_layout.eFrameType == videoFrameTypeSkip) return out;
    append_layers(info->v.old_layout, out);
  }
  return out;
}

// ---- decoder ----

Decoder::~Decoder() {
  if (dec_) {
    dec_->Uninitialize();
    if (lib_ && lib_->destroy_decoder) lib_->destroy_decoder(dec_);
  }
}

qm::Result<std::unique_ptr<Decoder>> Decoder::create() {
  QM_TRY(LibraryRef lib, load_openh264());
  if (!lib->create_decoder || !lib->destroy_decoder) return qm::fail("OpenH264 has no decoder entry point");
  ISVCDecoder* dec = nullptr;
  long rc = lib->create_decoder(&dec);
  if (rc != 0 || !dec) return qm::fail("OpenH264 could not create a decoder");
  std::unique_ptr<Decoder> d(new Decoder());
  d->lib_ = std::move(lib);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  if (dec->Initialize(&param) != 0) {
    d->lib_->destroy_decoder(dec);
    return qm::fail("OpenH264 could not start a decoder");
  }
  d->dec_ = dec;
  int zero = 0;
  if (dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &zero) != 0) return qm::fail("OpenH264 decoder option refused");
  zero = 0;
  if (dec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &zero) != 0) return qm::fail("OpenH264 decoder option refused");
  zero = 0;
  if (dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &zero) != 0) return qm::fail("OpenH264 decoder option refused");
  return d;
}

qm::Result<std::optional<DecodedPicture>> Decoder::decode(std::span<const std::uint8_t> annexb) {
  unsigned char* dst[3] = {};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  DECODING_STATE st = dec_->DecodeFrameNoDelay(annexb.data(), static_cast<int>(annexb.size()), dst, &info);
  if (st != dsErrorFree && st != dsFramePending) return qm::fail("OpenH264 could not decode the picture");
  if (info.iBufferStatus != 1) {
    int left = 0;
    dec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
    if (left <= 0) return std::optional<DecodedPicture>();
    std::memset(&info, 0, sizeof info);
    dec_->FlushFrame(dst, &info);
    if (info.iBufferStatus != 1) return qm::fail("OpenH264 decoder gave no picture");
  }
  const auto& sb = info.UsrData.sSystemBuffer;
  DecodedPicture p;
  p.width = static_cast<std::uint32_t>(sb.iWidth);
  p.height = static_cast<std::uint32_t>(sb.iHeight);
  p.luma_stride = static_cast<std::uint32_t>(sb.iStride[0]);
  p.chroma_stride = static_cast<std::uint32_t>(sb.iStride[1]);
  p.y = {dst[0], std::size_t{p.luma_stride} * p.height};
  p.u = {dst[1], std::size_t{p.chroma_stride} * (p.height / 2)};
  p.v = {dst[2], std::size_t{p.chroma_stride} * (p.height / 2)};
  return std::optional<DecodedPicture>(p);
}

}  // namespace encode
