#include "tests/support/picture_producer.hpp"

#include <wels/codec_api.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qm_test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One second of a moving bar over a gradient, the first picture an IDR.
std::vector<Bytes> make_clip() {
  constexpr int W = PICTURE_WIDTH, H = PICTURE_HEIGHT;
  std::vector<Bytes> clip;
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return clip;
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = W;
  p.iPicHeight = H;
  p.iTargetBitrate = 400'000;
  p.iMaxBitrate = 600'000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = PICTURE_FPS;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = W;
  p.sSpatialLayers[0].iVideoHeight = H;
  p.sSpatialLayers[0].fFrameRate = PICTURE_FPS;
  p.sSpatialLayers[0].iSpatialBitrate = 400'000;
  p.sSpatialLayers[0].iMaxSpatialBitrate = 600'000;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (enc->InitializeExt(&p) == 0) {
    int fmt = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    std::vector<std::uint8_t> y(W * H), u(W * H / 4, 128), v(W * H / 4, 128);
    for (int n = 0; n < PICTURE_FPS; ++n) {
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
          y[r * W + c] = static_cast<std::uint8_t>(((c + n * 8) % W) < 24 ? 235 : 16 + (c + r) % 200);
      if (n == 0) enc->ForceIntraFrame(true);
      SSourcePicture pic{};
      pic.iColorFormat = videoFormatI420;
      pic.iPicWidth = W;
      pic.iPicHeight = H;
      pic.iStride[0] = W;
      pic.iStride[1] = pic.iStride[2] = W / 2;
      pic.pData[0] = y.data();
      pic.pData[1] = u.data();
      pic.pData[2] = v.data();
      pic.uiTimeStamp = static_cast<long long>(n) * 1000 / PICTURE_FPS;
      SFrameBSInfo info{};
      if (enc->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) continue;
      Bytes out;
      for (int l = 0; l < info.iLayerNum; ++l) {
        auto& layer = info.sLayerInfo[l];
        int size = 0;
        for (int i = 0; i < layer.iNalCount; ++i) size += layer.pNalLengthInByte[i];
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
      }
      clip.push_back(std::move(out));
    }
    enc->Uninitialize();
  }
  WelsDestroySVCEncoder(enc);
  return clip;
}

const std::vector<Bytes>& clip() {
  static std::once_flag once;
  static std::vector<Bytes> c;
  std::call_once(once, [] { c = make_clip(); });
  return c;
}

bool holds_idr(const Bytes& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

}  // namespace

void canned_picture_main(capture::CaptureArgs args, ProducerStats& stats) {
  ++stats.starts;
  const auto& frames = clip();
  if (frames.empty()) return;
  const auto step = std::chrono::nanoseconds(1'000'000'000 / PICTURE_FPS);
  auto next = std::chrono::steady_clock::now();
  std::size_t n = 0;
  while (!args.stop->load()) {
    if (args.keyframe->exchange(false) || n >= frames.size()) n = 0;
    capture::EncodedFrame f;
    f.data = frames[n];
    f.duration = step;
    f.captured_at = std::chrono::steady_clock::now();
    f.keyframe = holds_idr(f.data);
    ++n;
    {
      auto& subs = capture::STREAM_SUBSCRIBERS;
      std::lock_guard lk(subs.mu);
      for (auto& s : subs.list) {
        if (s.active->load() == 0) continue;
        s.slot->deliver(f);
        s.notice->notify();
      }
    }
    ++stats.frames;
    next += step;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace qm_test
