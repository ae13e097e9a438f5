#include "src/audio/audio.hpp"

#include <opus/opus.h>

#include <cstring>
#include <vector>

#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "platform/wasapi.hpp"

namespace audio {
namespace {
constexpr std::uint32_t kBlockAlign = 8;
constexpr std::uint32_t kMaxFrames = 76800 / kBlockAlign;  // 200 ms
constexpr std::size_t kFrameSamples = 1920;                // 960 frames, 2 channels

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits while the channel is full; false once it is closed.
bool send_waiting(const PacketChannel& tx, const qm::Bytes& packet) {
  for (;;) {
    if (tx.send(packet)) return true;
    if (!tx.is_open()) return false;
    sleep_ms(2);
  }
}
}  // namespace

void audio_thread(PacketChannel tx, Flag audio_on, Flag stop) {
  platform::wasapi::com_init();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) {
    qm::err_line(std::string("Vell audio encoder: ") + opus_strerror(err));
    return;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(48000));
  std::vector<float> samples;
  std::vector<std::uint8_t> out(4000);
  bool closed = false;
  while (!closed) {
    if (stop->load()) break;
    if (!audio_on->load()) {
      samples.clear();
      sleep_ms(40);
      continue;
    }
    auto opened = platform::wasapi::open_loopback();
    if (!opened) {
      qm::err_line("Vell audio: " + opened.error().text);
      // Sleeps in steps so a stop is seen within 40 ms.
      for (int i = 0; i < 125 && !stop->load(); ++i) sleep_ms(40);
      continue;
    }
    auto& cap = **opened;
    std::vector<std::uint8_t> copy(76800);
    std::string read_error;
    while (!closed) {
      if (!audio_on->load() || stop->load()) break;
      auto b = cap.get_buffer();
      if (!b) {
        read_error = b.error().text;
        break;
      }
      if (b->frames == 0) {
        cap.release_buffer(0);
        sleep_ms(5);
        continue;
      }
      if (b->frames > kMaxFrames) {
        cap.release_buffer(b->frames);
        read_error = "a capture buffer of " + std::to_string(b->frames) + " frames";
        break;
      }
      const std::uint32_t n = b->frames;
      const bool silent = b->silent;
      std::memcpy(copy.data(), b->data, std::size_t{n} * kBlockAlign);
      if (auto r = cap.release_buffer(n); !r) {
        read_error = r.error().text;
        break;
      }
      const std::size_t at = samples.size();
      samples.resize(at + std::size_t{n} * 2, 0.0f);
      if (!silent) std::memcpy(samples.data() + at, copy.data(), std::size_t{n} * kBlockAlign);
      while (samples.size() >= kFrameSamples) {
        const opus_int32 len = opus_encode_float(enc, samples.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
        samples.erase(samples.begin(), samples.begin() + kFrameSamples);
        if (len <= 0) continue;
        qm::Bytes packet(out.begin(), out.begin() + len);
        if (!send_waiting(tx, packet)) {
          closed = true;
          break;
        }
      }
    }
    cap.stop();
    if (!read_error.empty()) qm::err_line("Vell audio read: " + read_error);
  }
  opus_encoder_destroy(enc);
}

qm::Task<void> send_task(PacketChannel rx, SampleWriter track) {
  // However the task ends (the channel drained, or the task dropped with its
  // runtime), the audio thread's next send then fails and it ends.
  struct CloseOnExit {
    PacketChannel ch;
    ~CloseOnExit() { ch.close(); }
  } guard{rx};
  for (;;) {
    auto packet = co_await rx.recv();
    if (!packet) co_return;
    auto when = std::chrono::system_clock::now();
    auto written = co_await track(std::move(*packet), when, kPacketDuration);
    (void)written;  // a failed write loses the packet only
  }
}

qm::Result<AudioHandle> start(qm::Runtime& rt, SampleWriter track, Flag audio_on, Flag stop) {
  return start(rt.executor(), std::move(track), std::move(audio_on), std::move(stop));
}

qm::Result<AudioHandle> start(qm::asio::any_io_executor ex, SampleWriter track, Flag audio_on, Flag stop) {
  PacketChannel ch(ex, kPacketSlots);
  qm::asio::co_spawn(ex, send_task(ch, std::move(track)), qm::asio::detached);
  AudioHandle h;
  try {
    h.thread = std::thread([ch, audio_on, stop] {
      platform::desktop::name_this_thread(u"vell-audio");
      try {
        audio_thread(ch, audio_on, stop);
      } catch (...) {
        // The thread ends; the session goes on without sound.
      }
      // The thread's end closes the channel: the send task drains and ends.
      ch.close();
    });
  } catch (const std::system_error& e) {
    ch.close();
    return qm::fail(std::string("audio thread: ") + e.what());
  }
  return h;
}

std::function<void()> register_stop(AudioHandle handle) {
  auto t = std::make_shared<std::thread>(std::move(handle.thread));
  return [t] {
    if (t->joinable()) t->join();
  };
}

}  // namespace audio
