#include "src/capture/encode_thread.hpp"

#include <deque>
#include <system_error>

#include "base/mono_wait.hpp"
#include "base/log.hpp"
#include "platform/capture.hpp"
#include "platform/desktop.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

namespace capture {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RealEncoder final : public StreamEncoder {
 public:
  explicit RealEncoder(encode::VideoEncoder e) : e_(std::move(e)) {}
  const std::string& name() const override { return e_.name(); }
  bool hardware() const override { return e_.hardware(); }
  bool takes_textures() const override { return e_.takes_textures(); }
  std::uint32_t mean_rate() const override { return e_.mean_rate(); }
  void follow_mean_rate(std::uint32_t rate) override { e_.follow_mean_rate(rate); }
  bool buffer_refused() const override { return e_.buffer_refused(); }
  void set_next_duration(Nanos d) override { e_.set_next_duration(d); }
  bool take_skipped() override { return e_.take_skipped(); }
  qm::Result<qm::Bytes> encode_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                                    bool keyframe, bool repeat) override {
    return video::encode_picture(e_, bgra, w, h, keyframe, repeat);
  }
  qm::Result<qm::Bytes> encode_nv12(const Nv12Pixels& p, std::uint32_t w, std::uint32_t h, bool keyframe,
                                    bool repeat) override {
    encode::Nv12Picture pic;
    pic.bytes = p.bytes;
    pic.bytes_valid = p.bytes_valid;
    pic.texture = p.texture ? platform::capture::native_texture(*p.texture) : nullptr;
    return encode::encode_nv12_picture(e_, pic, w, h, keyframe, repeat);
  }

 private:
  encode::VideoEncoder e_;
};

std::uint64_t module_generation() { return encode::ENCODER_GENERATION.load(); }

struct LastOpen {
  std::uint32_t width = 0, height = 0, fps = 0, peak = 0;
  bool with_device = false;
  std::uint64_t serial = 0;
  std::uint32_t adapter = 0;
  std::uint64_t generation = 0;
};

std::uint64_t in_100ns(Nanos d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 100); }
std::uint64_t in_us(Nanos d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000); }

EncodeResult failure(const Picture& p, Nanos encode_time, Nanos gap) {
  EncodeResult r;
  r.encode_time = encode_time;
  r.gap = gap;
  r.width = p.width;
  r.height = p.height;
  r.fps = p.fps;
  r.ok = false;
  r.backlog = p.backlog;
  r.fresh = p.fresh;
  r.textures = true;
  r.level = p.level;
  return r;
}

// Leaves the frame with one viewer; true when an unread frame was there.
bool deliver_one(FrameSlot& slot, FrameNotice* notice, const EncodedFrame& f) {
  auto d = slot.deliver(f);
  if (notice) notice->notify();
  return d.held_unread;
}

}  // namespace

qm::Result<std::unique_ptr<StreamEncoder>> open_stream_encoder(const EncoderRequest& r) {
  std::optional<encode::GpuDevice> dev;
  if (r.device && r.device->device) dev = platform::capture::native_device(*r.device->device);
  QM_TRY(auto e, encode::open_encoder(r.label, r.width, r.height, r.fps, r.peak_rate, dev, r.mean_rate));
  return std::unique_ptr<StreamEncoder>(new RealEncoder(std::move(e)));
}

Nanos clamp_duration(Nanos d) {
  if (d >= 1s) return 1s;
  if (d < 1ms) return 1ms;
  return d;
}

std::string reopen_changes(std::uint32_t ow, std::uint32_t oh, std::uint32_t ofps, std::uint32_t opeak,
                           std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t peak) {
  std::string s;
  auto add = [&](std::string part) {
    if (!s.empty()) s += ", ";
    s += part;
  };
  if (ow != w || oh != h)
    add("size " + std::to_string(ow) + "x" + std::to_string(oh) + " -> " + std::to_string(w) + "x" + std::to_string(h));
  if (ofps != fps) add("fps " + std::to_string(ofps) + " -> " + std::to_string(fps));
  if (opeak != peak) add("peak " + std::to_string(opeak / 1000) + " -> " + std::to_string(peak / 1000) + " kbit/s");
  return s;
}

void encode_thread(EncodeThreadArgs a) {
  GenerationFn generation = a.generation ? a.generation : module_generation;
  std::unique_ptr<StreamEncoder> enc;
  LastOpen last;
  std::optional<std::uint32_t> explicit_mean;
  bool buffer_reopened = false;
  Clock::time_point last_buffer_reopen{};
  std::deque<std::shared_ptr<platform::capture::Texture>> in_flight;
  bool have_last_captured = false;
  Mono last_captured{};
  Clock::time_point last_success = Clock::now() - 2s;

  while (!a.stop->load()) {
    auto taken = a.slot->take_waiting(50ms);
    if (a.stop->load()) break;
    if (!taken) continue;
    Picture pic = std::move(*taken);
    Nanos gap = Clock::now() - last_success;

    bool has_device = pic.device && pic.device->device;
    bool opened = false;
    bool keep = enc && last.width == pic.width && last.height == pic.height && last.fps == pic.fps &&
                last.peak == pic.peak_rate && last.with_device == has_device &&
                (!has_device || (last.serial == pic.device->serial && last.adapter == pic.device->adapter)) &&
                last.generation == generation();
    if (!keep) {
      std::string reason;
      if (!enc) {
        reason = pic.reason;
      } else if (last.generation != generation()) {
        reason = "the encoder was reset after an error or a new graphics device";
      } else {
        reason = reopen_changes(last.width, last.height, last.fps, last.peak, pic.width, pic.height, pic.fps,
                                pic.peak_rate);
        if (reason.empty()) reason = pic.reason;
      }
      qm::err_line("Quillmere encoder " + a.label + ": opening for " + std::to_string(pic.width) + "x" +
                   std::to_string(pic.height) + " at " + std::to_string(pic.fps) + " fps, " +
                   std::to_string(pic.peak_rate / 1000) + " kbit/s peak, because " + reason);
      enc.reset();
      in_flight.clear();
      std::uint64_t gen = generation();
      EncoderRequest req{a.label, pic.width, pic.height, pic.fps, pic.peak_rate,
                         has_device ? pic.device : std::nullopt, explicit_mean};
      auto made = a.opener(req);
      if (!made) {
        qm::err_line("Vell encode: " + made.error().text);
        a.results->push(failure(pic, Nanos(0), gap));
        qm::mono_sleep(250ms);
        continue;
      }
      enc = std::move(*made);
      last = LastOpen{pic.width, pic.height, pic.fps, pic.peak_rate, has_device,
                      has_device ? pic.device->serial : 0, has_device ? pic.device->adapter : 0, gen};
      explicit_mean.reset();
      pic.keyframe = true;
      opened = true;
      {
        std::lock_guard lk(a.picture->mu);
        if (a.picture->version == 0 || a.picture->fps != pic.fps || a.picture->level != pic.level) {
          a.picture->fps = pic.fps;
          a.picture->level = pic.level;
          ++a.picture->version;
        }
      }
    }

    if (enc->hardware()) enc->follow_mean_rate(pic.rate < 200'000 ? 200'000 : pic.rate);
    if (enc->buffer_refused() && !opened && (!buffer_reopened || Clock::now() - last_buffer_reopen >= 10s)) {
      enc.reset();
      in_flight.clear();
      explicit_mean = pic.rate;
      buffer_reopened = true;
      last_buffer_reopen = Clock::now();
      a.slot->put_back(std::move(pic));
      continue;
    }
    if (a.main) VIDEO_RATE.store(enc->mean_rate());

    Nanos raw = have_last_captured ? pic.captured_at - last_captured
                                   : (pic.fps <= 1 ? Nanos(1s) : Nanos(1'000'000'000 / pic.fps));
    if (raw.count() < 0) raw = Nanos(0);
    Nanos duration = clamp_duration(raw);
    enc->set_next_duration(duration);

    auto t0 = Clock::now();
    qm::Result<qm::Bytes> out = qm::fail("no pixels");
    std::shared_ptr<platform::capture::Texture> texture;
    if (auto* bgra = std::get_if<BgraPixels>(&pic.pixels)) {
      out = enc->encode_bgra(bgra->bytes, pic.width, pic.height, pic.keyframe, pic.repeat);
    } else {
      auto& nv = std::get<Nv12Pixels>(pic.pixels);
      texture = nv.texture;
      if (nv.bytes.size() < static_cast<std::size_t>(pic.width) * pic.height * 3 / 2)
        out = qm::fail("frame is not even YUV");
      else
        out = enc->encode_nv12(nv, pic.width, pic.height, pic.keyframe, pic.repeat);
    }
    Nanos encode_time = Clock::now() - t0;
    a.slot->give_back(std::move(picture_bytes(pic)));

    if (texture && out) {
      in_flight.push_back(texture);
      while (in_flight.size() > 2) in_flight.pop_front();
    }

    if (!out) {
      qm::err_line("Vell encode: " + out.error().text);
      enc.reset();
      in_flight.clear();
      a.results->push(failure(pic, encode_time, gap));
      continue;
    }
    if (out->empty()) {
      EncodeResult r;
      r.encode_time = encode_time;
      r.gap = gap;
      r.width = pic.width, r.height = pic.height, r.fps = pic.fps;
      r.ok = true;
      r.textures = enc->takes_textures();
      r.nothing_encoded = enc->take_skipped();
      r.backlog = pic.backlog, r.fresh = pic.fresh, r.level = pic.level;
      a.results->push(std::move(r));
      continue;
    }

    bool key = encode::has_idr(*out);
    have_last_captured = true;
    last_captured = pic.captured_at;
    ENCODE_STATS.encoded.fetch_add(1);
    EncodedFrame f{std::move(*out), duration, pic.captured_at, key};
    std::uint64_t size = f.data.size();
    bool viewer_backlog = false;
    bool to_subscribers = false;
    if (a.main) {
      std::lock_guard lk(STREAM_SUBSCRIBERS.mu);
      if (!STREAM_SUBSCRIBERS.list.empty()) {
        to_subscribers = true;
        for (auto& s : STREAM_SUBSCRIBERS.list) {
          if (!s.active || s.active->load() == 0 || !s.slot) continue;
          if (deliver_one(*s.slot, s.notice.get(), f)) {
            ENCODE_STATS.superseded.fetch_add(1);
            if (!key) viewer_backlog = true;
          }
        }
      }
    }
    if (!to_subscribers && a.frame_slot) {
      if (deliver_one(*a.frame_slot, a.notice.get(), f) && !key) viewer_backlog = true;
    }
    ENCODE_STATS.delivered.fetch_add(1);
    ENCODE_STATS.duration_100ns.fetch_add(in_100ns(duration));
    ENCODE_STATS.interval_100ns.fetch_add(in_100ns(raw));
    if (key) ENCODE_STATS.keyframes.fetch_add(1);
    ENCODE_STATS.encode_us.fetch_add(in_us(encode_time));

    EncodeResult r;
    r.encoder = enc->name();
    r.encode_time = encode_time;
    r.gap = gap;
    r.size = size;
    r.width = pic.width, r.height = pic.height, r.fps = pic.fps;
    r.ok = true;
    r.keyframe = key;
    r.viewer_backlog = viewer_backlog;
    r.backlog = pic.backlog, r.fresh = pic.fresh;
    r.opened = opened;
    r.textures = enc->takes_textures();
    r.level = pic.level;
    a.results->push(std::move(r));
    last_success = Clock::now();
  }
  in_flight.clear();
  enc.reset();
}

qm::Result<std::unique_ptr<EncodeThread>> EncodeThread::start(EncodeThreadArgs a) {
  std::unique_ptr<EncodeThread> t(new EncodeThread());
  t->slot_ = a.slot;
  t->stop_ = a.stop;
  t->results_ = a.results;
  std::string name = "quillmere-encode-" + a.label;
  try {
    t->thread_ = std::thread([a = std::move(a), name]() mutable {
      platform::desktop::name_this_thread(qm::utf8_to_utf16(name));
      encode_thread(std::move(a));
    });
  } catch (const std::system_error& e) {
    return qm::fail(e.what());
  }
  return t;
}

EncodeThread::~EncodeThread() {
  stop_->store(true);
  slot_->wake_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace capture
