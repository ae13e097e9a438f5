#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "base/log.hpp"
#include "src/capture/loop_impl.hpp"

namespace capture {

using namespace std::chrono_literals;

namespace {

std::string fmt1(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string fmt0(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f", v);
  return b;
}
std::string shortest(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
double ms_of(Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct LagReport {
  std::mutex mu;
  bool set = false;
  Mono last{};
};
LagReport& lag_report() {
  static LagReport r;
  return r;
}

}  // namespace

// ---- encode results, pacing and reports --------------------------------------

void CaptureLoop::Impl::handle_result(const EncodeResult& r, Mono now) {
  in_flight = false;
  if (!r.ok) {
    reason = "the last encode failed";
    K = false;
    return;
  }
  if (r.opened) K = true;
  if (r.nothing_encoded) {
    a.keyframe->store(true);
    force_read_back = true;
  }
  encoder_textures = r.textures;
  if (r.size == 0) return;
  last_output = now;
  window.push(now, r.size);
  if (r.keyframe) {
    repair.keyframe_result();
    pace.keyframe_seen(now);
  } else {
    link.result(now, r.size, false);
  }
  if (r.viewer_backlog && repair.drop_event(now)) a.keyframe->store(true);
  ++st.results;
  st.encode += r.encode_time;
  st.w = r.width, st.h = r.height, st.fps = r.fps;
  auto step = fixed_level ? Pace::Step{} : pace.step(now, r.encode_time, r.fps, r.backlog);
  if (step.changed) {
    apply_level_row();
    if (a.main)
      qm::err_line("Quillmere pace: picture level " + std::to_string(step.from) + " -> " + std::to_string(step.to) +
                   " because " + step.why);
  }
  if (pace.level != r.level)
    reason = step.changed && step.down ? "the pace stepped the picture down" : "the pace stepped the picture up";
}

void CaptureLoop::Impl::picture_report(Mono now) {
  if (now - st.period_start < 5s) return;
  double T = std::chrono::duration<double>(now - st.period_start).count();
  std::uint64_t enc = ENCODE_STATS.encoded.load(), sup = ENCODE_STATS.superseded.load(), sent = SENT_BYTES.load();
  bool anything = enc != st.base_encoded || st.captures || st.results || st.gdi_copies;
  if (anything) {
    std::uint64_t frames = SENT_FRAMES.exchange(0), lat = SENT_LATENCY_MS.exchange(0), q = SENT_WAITING.exchange(0);
    auto per = [](Nanos sum, std::uint64_t n) { return n ? ms_of(sum) / static_cast<double>(n) : 0.0; };
    qm::err_line("Quillmere main picture, last " + fmt0(T) + " s: desktop " + fmt1(st.desktop / T) + "/s, captured " +
                 fmt1(st.captures / T) + "/s, encoded " + fmt1(st.results / T) + "/s, sent " +
                 fmt1((enc - st.base_encoded) / T) + "/s, replaced before send " + fmt1((sup - st.base_superseded) / T) +
                 "/s, " + fmt0((sent - st.base_sent) * 8 / T / 1000) + " kbit/s; copy " + fmt1(per(st.copy, st.captures)) +
                 " ms, scale " + fmt1(per(st.scale, st.scalings)) + " ms, encode " + fmt1(per(st.encode, st.results)) +
                 " ms a frame; capture to send " + fmt0(frames ? double(lat) / frames : 0.0) + " ms, queue " +
                 fmt1(frames ? double(q) / frames : 0.0) + "; gdi grab " + fmt1(per(st.gdi, st.gdi_copies)) +
                 " ms, gdi " + fmt1(st.gdi_changed / T) + "/s; " + std::to_string(st.w) + "x" + std::to_string(st.h) +
                 " at " + std::to_string(st.fps) + " fps chosen");
    if (st.replaced) {
      qm::err_line("Quillmere main picture: " + std::to_string(st.replaced) +
                   " pictures were replaced by a newer one before the encoder took them");
      st.replaced = 0;
    }
    if (st.gpu_scales) {
      qm::err_line("Quillmere main picture: GPU scale read back " + std::to_string(st.gpu_read_backs) + " of " +
                   std::to_string(st.gpu_scales) + " pictures to the CPU");
      st.gpu_scales = st.gpu_read_backs = 0;
    }
  }
  st.period_start = now;
  st.desktop = st.captures = st.results = st.scalings = st.gdi_copies = st.gdi_changed = 0;
  st.copy = st.scale = st.encode = st.gdi = Nanos(0);
  st.base_encoded = enc, st.base_superseded = sup, st.base_sent = sent;
}

void CaptureLoop::Impl::link_and_lag_report(Mono now, std::optional<std::uint32_t> R, std::uint32_t S) {
  if (now - st.last_link_report < 5s) return;
  double secs = std::chrono::duration<double>(now - st.last_link_report).count();
  st.last_link_report = now;
  qm::err_line("Quillmere link, last 5 s: viewer REMB " + (R ? std::to_string(*R / 1000) + " kbit/s" : "none fresh") +
               ", sent " + std::to_string(S / 1000) + " kbit/s in the last 1 s, governor " +
               (link.holding ? "holding to " + std::to_string(link.hold_rate / 1000) + " kbit/s" : "not holding") +
               ", peak " + std::to_string(rate / 1000) + " kbit/s; fps cap held " + fmt1(st.held_by_fps / secs) +
               "/s, unchanged pictures skipped " + std::to_string(st.unchanged));
  st.held_by_fps = st.unchanged = 0;
  auto& lr = lag_report();
  std::lock_guard lk(lr.mu);
  auto real_now = std::chrono::steady_clock::now();
  if (!lr.set) {
    lr.set = true;
    lr.last = real_now;
    return;
  }
  if (real_now - lr.last < 5s) return;
  lr.last = real_now;
  std::uint64_t dur = ENCODE_STATS.duration_100ns.exchange(0), iv = ENCODE_STATS.interval_100ns.exchange(0);
  std::uint64_t keys = ENCODE_STATS.keyframes.exchange(0), n = ENCODE_STATS.delivered.exchange(0);
  std::uint64_t wait = DEVICE_LOCK_WAIT_US.exchange(0), enc_us = ENCODE_STATS.encode_us.exchange(0);
  qm::err_line("Quillmere lag, last 5 s: frame stamps " + std::to_string(dur / 10'000) + " ms against " +
               std::to_string(iv / 10'000) + " ms elapsed, " + std::to_string(keys) + " keyframes in " +
               std::to_string(n) + " frames, device lock wait " + shortest(wait / 1000.0) + " ms, encoder " +
               shortest(enc_us / 1000.0) + " ms");
}

}  // namespace capture
