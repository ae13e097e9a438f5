// Headless Chromium as the viewer: it offers, the layer answers over the
// host's own ICE agent, and a synthetic picture (OpenH264) and Opus audio
// flow to it while its feedback flows back. Everything runs inside a network
// namespace this test makes, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rtc/datachannel.hpp"
#include "rtc/ice_agent.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sender.hpp"
#include "base/runtime.hpp"
#include "tests/rtc/browser/answer.hpp"
#include "tests/rtc/browser/http_server.hpp"
#include "tests/rtc/browser/page.hpp"
#include "tests/rtc/fixtures.hpp"
#include "tests/support/chromium.hpp"

using namespace rtc;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

constexpr int kWidth = 640, kHeight = 360, kFps = 30;

class H264Encoder {
 public:
  bool open() {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return false;
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.iTargetBitrate = 1'000'000;
    p.iMaxBitrate = 1'500'000;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = kFps;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = kWidth;
    p.sSpatialLayers[0].iVideoHeight = kHeight;
    p.sSpatialLayers[0].fFrameRate = kFps;
    p.sSpatialLayers[0].iSpatialBitrate = 1'000'000;
    p.sSpatialLayers[0].iMaxSpatialBitrate = 1'500'000;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (enc_->InitializeExt(&p) != 0) return false;
    int fmt = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    y_.resize(kWidth * kHeight);
    u_.resize(kWidth * kHeight / 4);
    v_.resize(kWidth * kHeight / 4);
    return true;
  }
  ~H264Encoder() {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
  }
  // A moving bar over a gradient; key frames on request.
  qm::Bytes frame(int n, bool key) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        y_[y * kWidth + x] = static_cast<std::uint8_t>(((x + n * 4) % kWidth) < 40 ? 235 : 16 + (x + y) % 200);
    std::fill(u_.begin(), u_.end(), static_cast<std::uint8_t>(128 + (n % 50)));
    std::fill(v_.begin(), v_.end(), 128);
    if (key) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    pic.iStride[0] = kWidth;
    pic.iStride[1] = pic.iStride[2] = kWidth / 2;
    pic.pData[0] = y_.data();
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = static_cast<long long>(n) * 1000 / kFps;
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return {};
    qm::Bytes out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int i = 0; i < layer.iNalCount; ++i) size += layer.pNalLengthInByte[i];
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  std::vector<std::uint8_t> y_, u_, v_;
};

struct Shared {
  std::mutex mu;
  std::vector<json> stats;  // the page's reports, in arrival order
  std::vector<std::string> page_errors;
  std::string dc_reply, dc_label;
  std::optional<qm::Clock::Mono> offer_at, connected_at;
  std::string answer;
};

bool can_run(std::string& why) {
  why = qm_test::chromium_missing();
  if (why.empty()) why = qm_test::enter_test_network();
  return why.empty();
}

TEST(Chromium, ReceivesPictureSoundAndDataAndSendsFeedback) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  auto rt = std::move(*qm::Runtime::create(4));
  auto shared = std::make_shared<Shared>();

  HandlerSet handlers;
  auto codecs = rtc_test::session_codecs(&handlers);
  FactoryOptions opts;
  opts.ice = ice_agent_factory();
  // Lose a few picture packets once the picture runs, so the browser asks again.
  std::atomic<std::uint32_t> picture_ssrc{0};
  std::atomic<int> dropped{0};
  opts.test_drop_rtp = [&](std::uint32_t ssrc, std::uint16_t seq) {
    if (ssrc != picture_ssrc.load() || dropped.load() >= 3) return false;
    static std::atomic<int> n{0};
    if (++n % 97 != 0) return false;
    dropped++;
    return true;
  };
  Factory factory(rt->executor(), TransportSettings{}, codecs, handlers, opts);
  auto pc_r = factory.create_peer_connection({});
  ASSERT_TRUE(pc_r) << pc_r.error().text;
  auto pc = *pc_r;
  auto picture = std::make_shared<SampleTrack>(rtc_test::h264_capability(), "video", "vell-picture");
  auto sound = std::make_shared<SampleTrack>(rtc_test::opus_capability(), "audio", "vell-sound");
  ASSERT_TRUE(pc->add_track(sound));
  auto picture_tx = *pc->add_track(picture);
  picture_ssrc = picture_tx->ssrc();

  pc->on_data_channel([shared](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
    {
      std::lock_guard lk(shared->mu);
      shared->dc_label = ch->label();
    }
    ch->on_message([ch](qm::Bytes data, bool) -> qm::Task<void> {
      (void)co_await ch->send_text("echo:" + std::string(data.begin(), data.end()));
    });
    co_return;
  });
  qm::Chan<int> gathered(rt->executor());
  pc->on_ice_candidate([&](std::optional<CandidateRecord> c) -> qm::Task<void> {
    if (!c) gathered.close();
    co_return;
  });
  pc->on_connection_state_change([shared, &rt](PeerConnectionState s) -> qm::Task<void> {
    if (s == PeerConnectionState::connected) {
      std::lock_guard lk(shared->mu);
      if (!shared->connected_at) shared->connected_at = qm::real_clock().now();
    }
    co_return;
  });

  rtc_test::HttpServer http(rt->executor(), [&, shared](std::string method, std::string path,
                                                          std::string body) -> qm::Task<rtc_test::HttpReply> {
    if (method == "GET" && path == "/") co_return rtc_test::HttpReply{200, "text/html; charset=utf-8", rtc_test::viewer_page()};
    if (method == "POST" && path == "/log") {
      auto j = json::parse(body, nullptr, false);
      std::lock_guard lk(shared->mu);
      if (j.is_object() && j.contains("error")) shared->page_errors.push_back(j["error"].dump());
      else if (j.is_object() && j.contains("dc")) shared->dc_reply = j["dc"].get<std::string>();
      else if (j.is_object() && j.contains("t")) shared->stats.push_back(std::move(j));
      co_return rtc_test::HttpReply{};
    }
    if (method == "POST" && path == "/offer") {
      {
        std::lock_guard lk(shared->mu);
        shared->offer_at = qm::real_clock().now();
      }
      auto reply = co_await rtc_test::answer_offer(pc, std::move(body), gathered, 3s);
      if (reply.status == 200) {
        std::lock_guard lk(shared->mu);
        shared->answer = reply.body;
      }
      co_return reply;
    }
    co_return rtc_test::HttpReply{404, "text/plain", "not here"};
  });
  http.start();

  auto dir = std::filesystem::temp_directory_path() / ("quillmere-rtc-browser-" + std::to_string(getpid()));
  qm_test::Chromium browser;
  auto started = browser.start(dir, "http://127.0.0.1:" + std::to_string(http.port()) + "/");
  ASSERT_TRUE(started) << started.error().text;

  // Feedback: REMB estimates, key-frame requests.
  std::atomic<double> last_remb{0};
  std::atomic<int> remb_count{0}, key_requests{0};
  std::atomic<bool> want_key{true}, running{true};
  // Named, so the coroutine's captures outlive it (it ends when the sender closes).
  auto feedback = [&]() -> qm::Task<void> {
    while (running) {
      auto b = co_await picture_tx->read_rtcp(1500);
      if (!b) break;
      for (auto& p : *b) {
        if (auto* r = std::get_if<ReceiverEstimatedMaxBitrate>(&p)) {
          last_remb = r->bitrate;
          remb_count++;
        }
        if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) {
          key_requests++;
          want_key = true;
        }
      }
    }
  };
  rt->spawn(feedback());

  std::thread video, audio;
  // Runs first on every way out: stops the media, the connection and the
  // runtime before the locals the tasks use go away.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    running = false;
    if (video.joinable()) video.join();
    if (audio.joinable()) audio.join();
    (void)rt->block_on(pc->close());
    http.stop();
    rt->block_on(qm::real_clock().sleep_for(100ms));
    rt->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};
  auto wait_connected = [&]() {
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(shared->mu);
        if (shared->connected_at) return true;
        if (!shared->page_errors.empty()) return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  bool connected = wait_connected();
  if (!connected) {
    std::lock_guard lk(shared->mu);
    std::string errs;
    for (auto& e : shared->page_errors) errs += e + "\n";
    FAIL() << "no connection; page errors:\n" << errs << "answer:\n" << shared->answer << "chromium log:\n"
           << browser.log_tail();
  }

  // Media: 30 pictures a second, Opus every 20 ms, for about 8 seconds.
  video = std::thread([&] {
    H264Encoder enc;
    if (!enc.open()) return;
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; running && n < kFps * 8; ++n) {
      auto au = enc.frame(n, want_key.exchange(false));
      if (!au.empty()) {
        Sample s;
        s.data = std::move(au);
        s.duration = std::chrono::nanoseconds(1'000'000'000 / kFps);
        (void)rt->block_on(picture->write_sample(std::move(s)));
      }
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
  });
  audio = std::thread([&] {
    int err = 0;
    OpusEncoder* oe = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!oe) return;
    std::vector<float> pcm(960 * 2);
    unsigned char pkt[1500];
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; running && n < 50 * 8; ++n) {
      for (int i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.2f * std::sin((n * 960 + i) * 2 * 3.14159f * 440 / 48000);
      int len = opus_encode_float(oe, pcm.data(), 960, pkt, sizeof pkt);
      if (len > 0) {
        Sample s;
        s.data.assign(pkt, pkt + len);
        s.duration = 20ms;
        (void)rt->block_on(sound->write_sample(std::move(s)));
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    opus_encoder_destroy(oe);
  });
  video.join();
  audio.join();
  std::this_thread::sleep_for(1s);  // the last reports
  running = false;

  std::vector<json> stats;
  qm::Clock::Mono offer_at, connected_at;
  {
    std::lock_guard lk(shared->mu);
    // The data channel the page opened reached the host and answered.
    EXPECT_EQ(shared->dc_label, "input");
    EXPECT_EQ(shared->dc_reply, "echo:ping");
    stats = shared->stats;
    offer_at = *shared->offer_at;
    connected_at = *shared->connected_at;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connected_at - offer_at).count();
  std::printf("offer to connected: %lld ms\n", static_cast<long long>(ms));

  // The picture decoded at the rate it was sent, in its own size.
  std::vector<std::pair<double, double>> frames;  // (page time ms, framesDecoded)
  json last;
  for (auto& s : stats)
    if (s.contains("video")) {
      frames.emplace_back(s["t"].get<double>(), s["video"]["framesDecoded"].get<double>());
      last = s;
    }
  ASSERT_GE(frames.size(), 6u) << "the page reported no video";
  // Rate over the reports between the second and the last-but-two (steady part).
  auto a = frames[frames.size() / 4], b = frames[frames.size() - 3];
  double fps = (b.second - a.second) / ((b.first - a.first) / 1000.0);
  std::printf("decoded %.1f frames/s; last report %s\n", fps, last.dump().c_str());
  EXPECT_GT(fps, kFps * 0.8);
  EXPECT_LT(fps, kFps * 1.2);
  EXPECT_EQ(last["video"]["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(last["video"]["frameHeight"].get<int>(), kHeight);
  EXPECT_GT(last["audio"]["packetsReceived"].get<int>(), 300);
  EXPECT_EQ(last["transport"]["dtlsState"], "connected");
  // Chromium's bandwidth estimate reached the picture sender's tap.
  EXPECT_GT(remb_count.load(), 0);
  EXPECT_GT(last_remb.load(), 0.0);
  std::printf("REMB reports %d, last %.0f bit/s; key-frame requests %d\n", remb_count.load(), last_remb.load(),
              key_requests.load());
  // The lost packets were asked for and resent.
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_GT(last["video"]["nackCount"].get<int>(), 0);
  EXPECT_GE(picture_tx->core().stats().retransmitted, 1u);
}

}  // namespace
