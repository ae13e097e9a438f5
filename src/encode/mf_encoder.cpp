#include "src/encode/mf_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "platform/mf.hpp"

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


namespace mf = platform::mf;
using Steady = std::chrono::steady_clock;

class MfEncoder {
 public:
  std::string name;
  qm::Bytes sequence_header;
  qm::Bytes stride_buffer;
  std::string label;
  std::uint64_t last_idr = 0, last_delta = 0;
  Steady::time_point stats_clock;
  std::optional<std::chrono::nanoseconds> duration_override;
  int event_state = 2;  // 2 none yet, 0 idle, 1 a request is outstanding
  std::unique_ptr<mf::Transform> transform;
  bool has_manager = false;
  bool has_events = false;
  std::uint64_t submits = 0;
  std::int64_t sample_time = 0;
  bool codec_api = false;
  std::uint32_t mean_rate = 0;
  std::uint32_t fps = 1;
  std::uint32_t out_buf_size = 0;
  std::uint32_t width = 0, height = 0, stride = 0;
  bool from_class_id = false;
  bool takes_textures = false;
  bool buffer_refused = false;
  bool input_wanted = false;
  // Decided on the first output: the transform writes length-prefixed units.
  std::optional<bool> length_prefixed;
};

namespace {
std::atomic<bool> g_replaced_logged{false};

// The buffer is a run of 4-byte big-endian lengths and units that ends
// exactly at its end.
bool parses_as_length_prefixed(std::span<const std::uint8_t> d) {
  std::size_t p = 0;
  if (d.size() < 5) return false;
  while (p < d.size()) {
    if (d.size() - p < 4) return false;
    const std::size_t n = (std::size_t{d[p]} << 24) | (std::size_t{d[p + 1]} << 16) | (std::size_t{d[p + 2]} << 8) | d[p + 3];
    if (n == 0 || n > d.size() - p - 4) return false;
    p += 4 + n;
  }
  return true;
}

qm::Bytes convert_output(MfEncoder& e, std::span<const std::uint8_t> d) {
  // Whether the transform writes start codes or length prefixes is decided
  // once: a buffer that starts 00 00 01 may just as well be a unit of 256 to
  // 511 bytes, so the guess of each buffer alone is not safe.
  if (!e.length_prefixed) e.length_prefixed = parses_as_length_prefixed(d);
  if (!*e.length_prefixed) return qm::Bytes(d.begin(), d.end());
  if (!parses_as_length_prefixed(d)) return qm::Bytes(d.begin(), d.end());
  qm::Bytes out;
  std::size_t p = 0;
  while (p < d.size()) {
    const std::size_t n = (std::size_t{d[p]} << 24) | (std::size_t{d[p + 1]} << 16) | (std::size_t{d[p + 2]} << 8) | d[p + 3];
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(p + 4), d.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
    p += 4 + n;
  }
  return out;
}

qm::Result<std::unique_ptr<MfEncoder>> configure(mf::Candidate& c, std::string_view label, std::uint32_t w,
                                                 std::uint32_t h, std::uint32_t fps, std::uint32_t peak,
                                                 std::optional<GpuDevice> device, std::optional<std::uint32_t> mean,
                                                 bool from_class_id) {
  const std::string name = mf::friendly_name(c).value_or("");
  const std::string shown = name.empty() ? "Hardware H.264" : name;
  auto t = mf::make_transform(c, from_class_id);
  if (!t) return qm::fail(shown + ": " + t.error().text);
  auto e = std::make_unique<MfEncoder>();
  e->name = shown;
  e->label = std::string(label);
  e->transform = std::move(*t);
  e->from_class_id = from_class_id;
  mf::Transform& tr = *e->transform;
  auto failed = [&](std::string text) -> qm::Result<std::unique_ptr<MfEncoder>> {
    tr.shutdown();
    return qm::fail(std::move(text));
  };
  const bool async = tr.attr_u32_async().value_or(0) != 0;
  if (async) {
    if (auto r = tr.set_async_unlock(); !r) return failed(r.error().text);
  }
  if (device) {
    const bool aware = tr.attr_u32_d3d11_aware().value_or(0) != 0;
    if (aware && tr.set_d3d_manager(*device)) {
      e->has_manager = true;
    } else if (from_class_id && aware) {
      return failed(shown + ": refused the D3D11 device manager");
    }
  }
  tr.set_low_latency();
  const RatePlan plan = rate_plan(peak, fps, mean);
  const std::uint32_t P = peak <= 200000 ? 200000 : peak;
  const std::uint32_t F = std::max<std::uint32_t>(fps, 1);
  e->codec_api = tr.has_codec_api();
  auto first_block = [&] {
    tr.set_codec_u32(mf::CodecValue::scenario_info, 1);
    tr.set_codec_true(mf::CodecValue::low_latency_mode);
    tr.set_codec_true(mf::CodecValue::common_low_latency);
    tr.set_codec_true(mf::CodecValue::common_real_time);
  };
  if (e->codec_api) first_block();
  mf::MediaType out{true, w, h, F, P, 0};
  if (auto r = tr.set_output_type(out); !r) return failed(shown + ": " + r.error().text);
  mf::MediaType in{false, w, h, F, 0, w};
  if (auto r = tr.set_input_type(in); !r) return failed(shown + ": " + r.error().text);
  if (e->codec_api) {
    first_block();
    tr.set_codec_u32(mf::CodecValue::quality_vs_speed, 25);
    tr.set_codec_u32(mf::CodecValue::buffer_size, plan.buffer);
    tr.set_codec_u32(mf::CodecValue::rate_control_mode, 0);
    tr.set_codec_u32(mf::CodecValue::mean_bit_rate, plan.mean);
    tr.set_codec_u32(mf::CodecValue::max_bit_rate, plan.mean);
    tr.set_codec_u32(mf::CodecValue::gop_size, plan.gop);
    tr.set_codec_u32(mf::CodecValue::b_picture_count, 0);
    tr.set_codec_u32(mf::CodecValue::max_num_ref_frame, 1);
    const bool qp = tr.set_codec_u32(mf::CodecValue::max_qp, 42);
    qm::err_line(std::string("Quillmere encoder: max QP 42") + (qp ? " set" : " not taken by this encoder"));
  }
  if (auto r = tr.message(mf::Message::begin_streaming); !r) return failed(r.error().text);
  if (auto r = tr.message(mf::Message::start_of_stream); !r) return failed(r.error().text);
  if (async) {
    if (auto r = tr.open_events(); !r) return failed(shown + " events: " + r.error().text);
    e->has_events = true;
  }
  if (auto info = tr.output_stream_info()) {
    e->out_buf_size = info->provides_samples ? 0 : std::max<std::uint32_t>(info->size, 1048576);
  } else {
    e->out_buf_size = 1048576;
  }
  e->stride = w;
  if (auto s = tr.input_default_stride(); s && *s > 0) {
    const auto sv = static_cast<std::uint64_t>(*s);
    if (sv >= w && (w > (1u << 30) - 1 || sv <= 4ull * w)) e->stride = static_cast<std::uint32_t>(sv);
  }
  e->sequence_header = tr.sequence_header();
  e->mean_rate = plan.mean;
  e->fps = F;
  e->width = w;
  e->height = h;
  e->stats_clock = Steady::now();
  e->takes_textures = e->has_manager;
  return e;
}

qm::Result<void> submit(MfEncoder& e, const mf::Input& in) {
  std::chrono::nanoseconds d = e.duration_override ? *e.duration_override : std::chrono::nanoseconds(1000000000 / e.fps);
  e.duration_override.reset();
  d = std::clamp<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1), std::chrono::seconds(1));
  const std::int64_t units = std::max<std::int64_t>(d.count() / 100, 1);
  const std::int64_t time = e.sample_time;
  e.sample_time = e.sample_time > INT64_MAX - units ? INT64_MAX : e.sample_time + units;
  QM_TRY_VOID(e.transform->process_input(in, time, units));
  ++e.submits;
  return qm::ok();
}

// Nothing (an empty vector), bytes, or an error.
qm::Result<qm::Bytes> process_output(MfEncoder& e) {
  const std::uint32_t offer = e.out_buf_size;
  mf::Output o = e.transform->process_output(offer);
  if (offer != 0 && o.sample_replaced) {
    e.out_buf_size = 0;
    if (!g_replaced_logged.exchange(true))
      qm::err_line("Quillmere encoder: the encoder replaced our output sample; released ours and stopped passing one");
  }
  if (o.kind == mf::Output::need_more_input) return qm::Bytes{};
  if (o.kind == mf::Output::failed) return qm::fail("hardware process output: " + o.error);
  return std::move(o.data);
}

qm::Result<qm::Bytes> submit_and_drain(MfEncoder& e, const mf::Input& in) {
  mf::Transform& tr = *e.transform;
  qm::Bytes out;
  if (!e.has_events) {
    QM_TRY_VOID(submit(e, in));
    for (int i = 0; i < 8; ++i) {
      auto o = process_output(e);
      if (!o) {
        if (out.empty()) return std::unexpected(o.error());
        break;
      }
      if (o->empty()) break;
      auto b = convert_output(e, *o);
      out.insert(out.end(), b.begin(), b.end());
    }
    if (out.empty()) return qm::fail("hardware encoder produced no packet");
    return out;
  }
  const auto deadline = Steady::now() + (e.submits < 3 ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(250));
  bool submitted = false, resubmitted = false;
  std::vector<std::uint32_t> types;
  if (e.input_wanted) {
    QM_TRY_VOID(submit(e, in));
    e.input_wanted = false;
    submitted = true;
  }
  for (;;) {
    const auto now = Steady::now();
    if (now >= deadline) break;
    const bool have_slice = has_slice(out);
    std::uint32_t wait = 0;
    if (!(submitted && have_slice)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      wait = static_cast<std::uint32_t>(std::min<long long>(left, 25));
    }
    if (e.event_state == 2) {
      QM_TRY_VOID(tr.make_waiter());
      e.event_state = 0;
    }
    if (e.event_state == 0) {
      QM_TRY_VOID(tr.begin_get_event());
      e.event_state = 1;
    }
    if (!tr.wait_event(std::min<std::uint32_t>(wait, 60000))) {
      if (submitted && have_slice) break;
      continue;
    }
    e.event_state = 0;
    QM_TRY(std::uint32_t type, tr.end_get_event());
    if (types.size() < 8) types.push_back(type);
    if (type == mf::kNeedInput) {
      if (!submitted) {
        QM_TRY_VOID(submit(e, in));
        submitted = true;
      } else if (!have_slice && !resubmitted) {
        resubmitted = true;
        QM_TRY_VOID(submit(e, in));
      } else if (have_slice) {
        e.input_wanted = true;
        break;
      }
    } else if (type == mf::kHaveOutput) {
      QM_TRY(qm::Bytes o, process_output(e));
      if (o.empty()) continue;
      auto b = convert_output(e, o);
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  if (has_slice(out)) return out;
  std::string list = "[";
  for (std::size_t i = 0; i < types.size(); ++i) list += (i ? ", " : "") + std::to_string(types[i]);
  list += "]";
  return qm::fail(std::string("hardware encoder produced no picture (submits=") + (submitted ? "true" : "false") +
                  ", again=" + (resubmitted ? "true" : "false") + ", events=" + list + ")");
}

qm::Result<qm::Bytes> after_drain(MfEncoder& e, qm::Bytes out, bool keyframe) {
  qm::Bytes hdr = e.transform->sequence_header();
  if (!hdr.empty()) e.sequence_header = std::move(hdr);
  if (keyframe) out = with_sequence_header(e.sequence_header, std::move(out), true);
  if (has_idr(out)) {
    e.last_idr = out.size();
  } else if (!out.empty()) {
    e.last_delta = out.size();
  }
  const auto now = Steady::now();
  if (e.last_idr && e.last_delta && now - e.stats_clock >= std::chrono::seconds(5)) {
    qm::err_line("Quillmere encoder " + e.label + ": idr " + std::to_string(e.last_idr) + " bytes, last delta " +
                 std::to_string(e.last_delta) + " bytes");
    e.stats_clock = now;
  }
  return out;
}
}  // namespace

void release(MfEncoder* e) {
  if (!e) return;
  if (e->transform) {
    e->transform->message(mf::Message::end_streaming);
    e->transform->shutdown();
    if (e->event_state != 2) e->transform->drop_waiter(e->event_state == 1);
    e->transform.reset();
  }
  delete e;
}

qm::Result<MfEncoderPtr> open_hardware(std::string_view label, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps, std::uint32_t peak, std::optional<GpuDevice> device,
                                       std::optional<std::uint32_t> mean) {
  QM_TRY_VOID(mf::startup());
  std::vector<mf::CandidatePtr> cands;
  const std::pair<std::uint32_t, bool> passes[] = {{0x64, true}, {0x44, true}, {0x44, false}};
  for (auto [flags, nv12] : passes) {
    QM_TRY(cands, mf::enum_encoders(flags, nv12));
    if (!cands.empty()) break;
  }
  if (cands.empty()) return qm::fail("no hardware H.264 encoder");
  std::string last;
  for (auto& c : cands) {
    std::string name = mf::friendly_name(*c).value_or("");
    if (name.empty()) name = "Hardware H.264";
    auto a = configure(*c, label, width, height, fps, peak, device, mean, true);
    if (a) {
      qm::err_line("Quillmere encoder: " + name + " made from its class id");
      qm::out_line("H.264 encoder: " + (*a)->name);
      return MfEncoderPtr(a->release());
    }
    qm::err_line("Quillmere encoder: " + name + " from its class id failed (" + a.error().text +
                 "); trying its activation object");
    auto b = configure(*c, label, width, height, fps, peak, device, mean, false);
    if (b) {
      qm::err_line("Quillmere encoder: " + name + " opened through its activation object");
      qm::out_line("H.264 encoder: " + (*b)->name);
      return MfEncoderPtr(b->release());
    }
    last = name + ": class id: " + a.error().text + "; activation object: " + b.error().text;
  }
  return qm::fail(last);
}

const std::string& mf_name(const MfEncoder& e) { return e.name; }
bool mf_takes_textures(const MfEncoder& e) { return e.takes_textures; }
void mf_stop_textures(MfEncoder& e) { e.takes_textures = false; }
std::uint32_t mf_mean_rate(const MfEncoder& e) { return e.mean_rate; }
bool mf_buffer_refused(const MfEncoder& e) { return e.buffer_refused; }
void mf_set_duration(MfEncoder& e, std::chrono::nanoseconds d) { e.duration_override = d; }

void mf_follow_mean_rate(MfEncoder& e, std::uint32_t rate) {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 200000);
  const std::uint64_t m = e.mean_rate;
  const std::uint64_t diff = r > m ? r - m : m - r;
  if (m != 0 && diff * 10 < m) return;
  if (e.codec_api) {
    e.transform->set_codec_u32(mf::CodecValue::mean_bit_rate, static_cast<std::uint32_t>(r));
    e.transform->set_codec_u32(mf::CodecValue::max_bit_rate, static_cast<std::uint32_t>(r));
    const std::uint64_t F = std::max<std::uint32_t>(e.fps, 1);
    const std::uint64_t buf = std::max<std::uint64_t>(r / 4, std::min<std::uint64_t>(2 * (r / std::min<std::uint64_t>(F, 30)), 0xFFFFFFFFull));
    if (!e.transform->set_codec_u32(mf::CodecValue::buffer_size, static_cast<std::uint32_t>(buf))) {
      qm::err_line("Quillmere encoder: the buffer size change was refused; reopening at the current rate");
      e.buffer_refused = true;
    }
  }
  e.mean_rate = static_cast<std::uint32_t>(r);
}

qm::Result<qm::Bytes> encode_hardware(MfEncoder& e, std::span<const std::uint8_t> nv12, std::uint32_t w,
                                      std::uint32_t h, bool keyframe) {
  if (keyframe && e.codec_api) e.transform->set_codec_u32(mf::CodecValue::force_key_frame, 1);
  mf::Input in;
  if (e.stride > w) {
    if (w < 2 || h < 2 || w % 2 || h % 2 || nv12.size() < std::size_t{w} * h * 3 / 2)
      return qm::fail("frame is not even YUV");
    e.stride_buffer.assign(std::size_t{e.stride} * h * 3 / 2, 0);
    for (std::uint32_t k = 0; k < h; ++k)
      std::copy_n(nv12.data() + std::size_t{k} * w, w, e.stride_buffer.data() + std::size_t{k} * e.stride);
    for (std::uint32_t k = 0; k < h / 2; ++k)
      std::copy_n(nv12.data() + std::size_t{w} * h + std::size_t{k} * w, w,
                  e.stride_buffer.data() + std::size_t{e.stride} * h + std::size_t{k} * e.stride);
    in.bytes = e.stride_buffer;
  } else {
    in.bytes = nv12;
  }
  QM_TRY(qm::Bytes out, submit_and_drain(e, in));
  return after_drain(e, std::move(out), keyframe);
}

qm::Result<qm::Bytes> encode_texture(MfEncoder& e, GpuTexture tex, bool keyframe) {
  if (keyframe && e.codec_api) e.transform->set_codec_u32(mf::CodecValue::force_key_frame, 1);
  mf::Input in;
  in.texture = tex;
  QM_TRY(qm::Bytes out, submit_and_drain(e, in));
  return after_drain(e, std::move(out), keyframe);
}

}  // namespace encode
