#include "src/capture/loop.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "src/capture/pacing.hpp"
#include "src/capture/screens.hpp"
#include "src/capture/status.hpp"
#include "src/encode/video.hpp"

namespace capture {

namespace pc = platform::capture;
using namespace std::chrono_literals;

namespace {

class RealLoopClock final : public LoopClock {
 public:
  Mono now() override { return std::chrono::steady_clock::now(); }
  void sleep(Nanos d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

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
std::int64_t whole_ms(Nanos d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct LagReport {
  std::mutex mu;
  bool set = false;
  Mono last{};
};
LagReport& lag_report() {
  static LagReport r;
  return r;
}

struct Fallback {
  Mono last_change{};
  bool job_issued = false;
  Mono last_job{};
  Mono fast_until{};
  std::uint64_t generation = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t failures = 0;
  std::vector<std::uint8_t> reference;
  bool has_reference = false;
  bool came_from_gdi = false;
  bool dup_delivered = false;
  bool fallback_msg = false;
  bool failure_msg = false;
  bool gdi_mark = false;

  void restart(Mono now, bool new_frame) {
    reference.clear();
    has_reference = false;
    unchanged = 0;
    gdi_mark = false;
    ++generation;
    last_change = now;
    came_from_gdi = false;
    failure_msg = false;
    dup_delivered = new_frame;
    if (new_frame) fallback_msg = false;
  }
};

struct Stats {
  Mono period_start{};
  std::uint64_t desktop = 0, captures = 0, results = 0, scalings = 0, gdi_copies = 0, gdi_changed = 0;
  Nanos copy{0}, scale{0}, encode{0}, gdi{0};
  std::uint64_t base_encoded = 0, base_superseded = 0, base_sent = 0;
  std::uint32_t w = 0, h = 0, fps = 0;
  std::uint64_t replaced = 0, gpu_scales = 0, gpu_read_backs = 0;
  std::uint64_t held_by_fps = 0, unchanged = 0;
  Mono last_link_report{};
};

}  // namespace

LoopClock& real_loop_clock() {
  static RealLoopClock c;
  return c;
}

qm::Result<ReadBack> read_back(pc::Device& d, pc::Texture& staging, std::uint32_t w, std::uint32_t h,
                               std::vector<std::uint8_t>& out, bool try_without_waiting) {
  auto m = pc::map_read(d, staging, try_without_waiting);
  if (!m) return std::unexpected(m.error());
  if (m->still_drawing) return ReadBack::not_ready;
  if (!m->data || m->row_pitch < w) {
    pc::unmap(d, staging);
    return qm::fail("the GPU picture could not be read");
  }
  out.resize(static_cast<std::size_t>(w) * h + static_cast<std::size_t>(w) * h / 2);
  std::uint32_t rows = h * 3 / 2;
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memcpy(&out[static_cast<std::size_t>(r) * w], m->data + static_cast<std::size_t>(r) * m->row_pitch, w);
  pc::unmap(d, staging);
  return ReadBack::ready;
}

struct CaptureLoop::Impl {
  CaptureArgs a;
  LoopOptions o;
  LoopClock& clock;
  const char* source;

  // Encode side.
  std::shared_ptr<PictureSlot> slot = std::make_shared<PictureSlot>();
  std::shared_ptr<std::atomic<bool>> encode_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ThreadQueue<EncodeResult>> results = std::make_shared<ThreadQueue<EncodeResult>>();
  std::unique_ptr<EncodeThread> encoder;
  bool in_flight = false;

  // Device and screen.
  std::optional<MonitorCapture> mc;
  std::optional<std::string> screen_id;
  std::optional<screens::Screen> current;
  bool gdi_only = false;
  Rect gdi_rect;
  Mono last_open_attempt{}, last_still_msg{}, last_screen_step{};
  bool screen_stepped = false;

  // The CPU picture.
  std::vector<std::uint8_t> cpu;
  std::uint32_t cpu_w = 0, cpu_h = 0;
  bool cpu_newer = false;  // newer than the held texture
  bool cpu_scaled_copy = false;  // the CPU picture is a scaled GDI copy
  std::vector<std::uint8_t> gdi_spare;  // storage the next GDI-only copy reuses
  pc::CopyTarget gdi_target;            // the GDI-only copies' section, gone with the loop
  Nanos gdi_took{0};                     // how long the last GDI-only copy took

  bool pending = false, arrived = false, waited = false;
  Mono captured_at{}, last_handover{}, next_deadline{};
  Nanos interval{33'333'333};
  Pace pace;
  std::uint32_t rate = 0;
  std::uint32_t height_cap = 720;
  const char* reason = "first picture of the session";
  KeyRepair repair;
  LinkControl link;
  RateWindow window;
  bool K = false;
  std::vector<std::uint8_t> last_bytes;
  bool last_bytes_gpu = false;
  Mono last_output{};
  bool encoder_textures = true, force_read_back = false;
  std::vector<std::uint8_t> read_back_buf;
  std::uint8_t written_gdi = 0;

  std::unique_ptr<ScreenCopier> copier;
  Fallback fb;
  CopySizeNote size_note;

  bool have_cursor = false;
  pc::Point last_cursor{};
  bool cursor_moved = false;
  Mono last_motion{};
  bool pointer_reported = false;
  Mono last_pointer_report{};
  Mono last_dup_frame{};
  bool refresh1 = true, refresh2 = true;
  Mono refresh_at1{}, refresh_at2{};
  Stats st;

  Impl(CaptureArgs args, LoopOptions opts)
      : a(std::move(args)), o(opts), clock(opts.clock ? *opts.clock : real_loop_clock()),
        source(a.main ? "main" : "monitor") {}

  bool busy(Mono now) const { return a.activity->busy(now); }
  std::uint8_t quality() const { return quality_choice(a.view->quality.load()); }

  void apply_level_row() {
    interval = Nanos(1'000'000'000 / pace.fps);
    rate = level_rate(pace.level, pace.fps);
    height_cap = level_row(pace.level).height_cap;
  }

  // ---- the monitor ----------------------------------------------------------

  void install(MonitorCapture m, Mono now) {
    mc = std::move(m);
    fb.restart(now, false);
  }

  void drop_device() {
    mc.reset();
  }

  Rect monitor_rect() const {
    if (mc) return Rect{mc->x, mc->y, mc->width, mc->height};
    return gdi_rect;
  }

  void publish(const screens::Screen& s, std::size_t index, std::size_t count) {
    publish_screen(*a.status, s.label, index, count, false);
  }

  void write_rect(const screens::Screen& s) {
    std::lock_guard lk(a.rect->mu);
    a.rect->left = s.x, a.rect->top = s.y, a.rect->width = s.width, a.rect->height = s.height;
  }

  void screen_step(Mono now) {
    std::int32_t i = a.status->requested.load();
    bool next = false;
    if (i < 0) next = a.status->screen_wanted.exchange(false);
    bool due = next || (!mc && !gdi_only) || !screen_stepped || now - last_screen_step >= 1s;
    if (!due) return;
    auto list = screens::list();
    last_screen_step = now;
    screen_stepped = true;
    std::optional<std::size_t> pick;
    if (i >= 0) {
      if (static_cast<std::size_t>(i) < list.size()) pick = static_cast<std::size_t>(i);
    } else if (!list.empty()) {
      std::optional<std::size_t> at;
      if (screen_id)
        for (std::size_t k = 0; k < list.size(); ++k)
          if (list[k].id == *screen_id) at = k;
      if (next)
        pick = at ? (*at + 1) % list.size() : 1 % list.size();
      else
        pick = at.value_or(0);
    }
    if (!pick) {
      drop_device();
      gdi_only = false;
      publish_screen(*a.status, "Screens are off", 0, 0, true);
      return;
    }
    const auto& s = list[*pick];
    if (screen_id && *screen_id == s.id && (mc || gdi_only)) {
      if (gdi_only && !s.no_output && now - last_open_attempt >= 1s) {
        last_open_attempt = now;
        auto opened = open_device(s);
        if (opened) {
          install(std::move(*opened), now);
          gdi_only = false;
          qm::err_line("Quillmere: graphics capture is back for " + s.label);
        } else if (now - last_still_msg >= 10s) {
          last_still_msg = now;
          qm::err_line("Vell screen " + s.label + ": still copying, " + opened.error().text);
        }
      }
      publish(s, *pick, list.size());
      return;
    }
    drop_device();
    cpu.clear();
    cpu_w = cpu_h = 0;
    screen_id = s.id;
    current = s;
    a.keyframe->store(true);
    write_rect(s);
    std::optional<MonitorCapture> opened;
    if (!s.no_output) {
      auto r = open_device(s);
      if (r)
        opened = std::move(*r);
      else
        qm::err_line("Vell screen " + s.label + ": " + r.error().text);
    }
    if (!opened) {
      gdi_only = true;
      gdi_rect = Rect{s.x, s.y, s.width, s.height};
      last_open_attempt = now;
      qm::err_line("Quillmere: copying " + s.label + " with the desktop picture");
    } else {
      install(std::move(*opened), now);
      captured_at = now;
      gdi_only = false;
    }
    publish(s, *pick, list.size());
  }

  // ---- waiting and taking frames --------------------------------------------

  std::uint32_t wait_ms(Mono now) const {
    bool b = busy(now);
    if (!pending) {
      if (b) return 2;
      auto left = whole_ms(next_deadline - now);
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, 8));
    }
    Nanos t = now - last_handover;
    bool key = a.keyframe->load();
    if (t <= 8ms && !(t == 8ms && !key)) {
      auto w = whole_ms(8ms - t);
      if (b) w = std::min<std::int64_t>(w, 2);
      return static_cast<std::uint32_t>(std::max<std::int64_t>(w, 0));
    }
    if (key) return 0;
    if (t >= 1s || t >= interval) return 0;
    Nanos d = interval - t;
    if (d < 1ms) return 1;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(whole_ms(d), 17));
  }

  void new_frame(Mono now, std::uint32_t accumulated) {
    last_dup_frame = now;
    captured_at = now;
    a.activity->raise(now);
    st.desktop += accumulated;
    ++st.captures;
    st.copy += mc->last_copy;
    pending = arrived = true;
    cpu_newer = false;
    fb.restart(now, true);
  }

  void reopen(const std::string& error) {
    Mono now = clock.now();
    MonitorCapture old = std::move(*mc);
    mc.reset();
    if (old.held_newest && old.held) {
      if (read_staging(old, *old.held, cpu)) set_cpu_size_from(old);
    }
    if (pc::device_removed(*old.device)) forget_device(old.screen.adapter);
    screens::Screen s = old.screen;
    old = MonitorCapture{};
    qm::err_line("Vell capture: " + error + "; opening graphics capture again");
    const Nanos waits[3] = {0ms, 100ms, 400ms};
    for (Nanos w : waits) {
      if (a.stop->load()) return;
      clock.sleep(w);
      if (a.stop->load()) return;
      auto r = open_device(s);
      if (r) {
        install(std::move(*r), clock.now());
        a.keyframe->store(true);
        last_dup_frame = clock.now();
        qm::err_line("Quillmere: graphics capture is back for " + s.label);
        return;
      }
      qm::err_line("Vell capture: opening again failed: " + r.error().text);
    }
    cpu.clear();
    cpu_w = cpu_h = 0;
    fb.restart(now, false);
  }

  void set_cpu_size_from(const MonitorCapture& m) {
    bool turned = m.rotation == 90 || m.rotation == 270;
    cpu_w = turned ? m.frame_height : m.frame_width;
    cpu_h = turned ? m.frame_width : m.frame_height;
  }

  std::pair<std::uint32_t, std::uint32_t> upright_size() const {
    bool turned = mc->rotation == 90 || mc->rotation == 270;
    return turned ? std::pair{mc->frame_height, mc->frame_width} : std::pair{mc->frame_width, mc->frame_height};
  }

  // One Desktop Duplication wait; false when the monitor is being reopened.
  void duplication(std::uint32_t w) {
    auto got = pc::acquire_frame(*mc->duplication, w);
    Mono now = clock.now();
    if (got.status == pc::Acquire::access_lost) {
      reopen("desktop duplication: " + got.error.text);
      return;
    }
    if (got.status == pc::Acquire::failed) {
      if (++mc->failures >= 3) {
        reopen("desktop duplication kept failing: " + got.error.text);
        return;
      }
      got.status = pc::Acquire::timeout;
    }
    if (got.status == pc::Acquire::frame) {
      mc->failures = 0;
      if (got.info.accumulated != 0) {
        mc->protected_masked = got.info.protected_masked;
        if (got.resource_came) {
          Mono t0 = clock.now();
          if (!got.texture) {
            (void)pc::release_frame(*mc->duplication);
            reopen(got.error.text);
            return;
          }
          bool copied = false;
          if (!mc->cpu_scale) {
            auto d = pc::describe(*got.texture);
            if (d.format != pc::kFormatBgra) {
              qm::err_line("Quillmere capture: the desktop is " + std::to_string(d.format) +
                           ", not BGRA; copying with the CPU");
              mc->cpu_scale = true;
            } else {
              if (!mc->held || pc::describe(*mc->held).width != d.width || pc::describe(*mc->held).height != d.height) {
                auto t = pc::create_texture(*mc->device, d.width, d.height, pc::kFormatBgra, false);
                mc->held = t ? *t : nullptr;
                mc->scaler.reset();
              }
              if (mc->held && pc::copy_resource(*mc->device, *mc->held, *got.texture)) {
                mc->held_newest = true;
                copied = true;
              }
            }
          }
          if (!copied) {
            mc->held_newest = false;
            auto r = read_staging(*mc, *got.texture, cpu);
            if (!r) {
              (void)pc::release_frame(*mc->duplication);
              reopen(r.error().text);
              return;
            }
            set_cpu_size_from(*mc);
            copied = true;
          }
          mc->last_copy = clock.now() - t0;
          new_frame(now, got.info.accumulated);
        }
      }
      auto rel = pc::release_frame(*mc->duplication);
      if (!rel) {
        reopen("release frame: " + rel.error().text);
        return;
      }
    }
    // The pointer.
    auto [fw, fh] = upright_size();
    if (got.status == pc::Acquire::frame && got.info.last_mouse_update != 0) {
      last_pointer_report = now;
      pointer_reported = true;
      if (!got.info.pointer_visible) {
        set_cursor(*a.cursor, now, false, 0, 0, 0, 0, fw, fh);
      } else if (fw != 0 && fh != 0) {
        std::int32_t px = got.info.pointer_x, py = got.info.pointer_y;
        double x = std::clamp(static_cast<double>(px) / fw, 0.0, 1.0);
        double y = std::clamp(static_cast<double>(py) / fh, 0.0, 1.0);
        set_cursor(*a.cursor, now, true, x, y, px, py, fw, fh);
      }
    } else {
      note_cursor(*a.cursor, now, fw, fh, mc->x, mc->y, mc->width, mc->height);
    }
  }

  std::uint32_t gdi_height() const { return level_row(gdi_row(quality(), pace.level)).gdi_height; }

  // A GDI copy of the monitor without a device; false: the pass ends.
  bool gdi_only_copy(std::uint32_t w) {
    Mono now = clock.now();
    if (pending && !a.keyframe->load()) {
      // A changed picture waits for its frame interval. A new copy that
      // cannot end by then would replace it with one that comes a copy's
      // time late; when copies take most of an interval (a large screen
      // under wine) that halves the frame rate. So the waiting picture goes
      // when it is due, unless a copy started in time ends by then, or it
      // has waited longer than a copy takes.
      Mono due = last_handover + interval;
      if (now >= due) {
        if (now - captured_at < gdi_took) return true;
      } else if (due - now < gdi_took) {
        clock.sleep(std::chrono::milliseconds(w));
        return true;
      } else {
        w = std::min<std::uint32_t>(w, static_cast<std::uint32_t>(whole_ms(due - now - gdi_took)));
      }
    }
    bool skip_sleep = pending && (a.keyframe->load() || now - last_handover >= interval);
    if (!skip_sleep) clock.sleep(std::chrono::milliseconds(w));
    now = clock.now();
    bool b = busy(now);
    auto t0 = clock.now();
    auto copy = b ? gdi_copy_scaled(gdi_rect, gdi_height(), std::move(gdi_spare), &gdi_target)
                  : gdi_copy(gdi_rect, std::move(gdi_spare), &gdi_target);
    Nanos took = clock.now() - t0;
    gdi_took = took;
    if (!copy) {
      qm::err_line("Vell screen copy: " + copy.error().text);
      clock.sleep(200ms);
      return false;
    }
    bool changed = copy->bgra.size() != cpu.size() || copy->bgra != cpu;
    // A switch between scaled and full copies differs in size whatever the
    // screen did: it makes a picture but does not count as screen activity,
    // or each switch would keep the screen busy and switch again.
    bool switched = !cpu.empty() && b != cpu_scaled_copy;
    gdi_spare = std::move(cpu);
    cpu = std::move(copy->bgra);
    cpu_w = copy->width;
    cpu_h = copy->height;
    cpu_scaled_copy = b;
    ++st.gdi_copies;
    st.gdi += took;
    now = clock.now();
    if (changed) {
      ++st.gdi_changed;
      captured_at = now;
      if (!switched) a.activity->raise(now);
      ++st.desktop;
      ++st.captures;
      st.copy += took;
      pending = arrived = true;
    }
    note_cursor(*a.cursor, now, cpu_w, cpu_h, gdi_rect.x, gdi_rect.y, gdi_rect.width, gdi_rect.height);
    return true;
  }

  void cursor_watch(Mono now) {
    auto p = pc::cursor_pos();
    if (!p) return;
    if (have_cursor && (p->x != last_cursor.x || p->y != last_cursor.y)) {
      last_motion = now;
      cursor_moved = true;
    }
    have_cursor = true;
    last_cursor = *p;
  }

  // ---- the screen-copy fallback beside an open duplication -------------------

  void fallback(Mono now) {
    bool stale = mc->protected_masked;
    if (!stale && cursor_moved && now - last_motion < 2s) {
      Nanos since_report = pointer_reported ? now - last_pointer_report : Nanos::max();
      stale = since_report > (now - last_motion) + 500ms;
    }
    bool triggered = stale && now - last_dup_frame >= 2s;
    if (!triggered) {
      if (copier) (void)copier->take_answer();
      return;
    }
    if (link.gate_ahead(now)) return;
    if (mc->held_newest && mc->held) {
      if (read_staging(*mc, *mc->held, cpu)) set_cpu_size_from(*mc);
      mc->held_newest = false;
    }
    if (!copier) {
      std::string err;
      copier = ScreenCopier::start(copy_screen, o.copy_thread, &err);
      if (copier->inline_mode() && o.copy_thread)
        qm::err_line("Quillmere: screen copy thread did not start, copying inline: " + err);
    }
    take_fallback_answer(now);
    issue_fallback_job(now);
  }

  void take_fallback_answer(Mono now) {
    auto ans = copier->take_answer();
    if (!ans) return;
    if (!(ans->rect == monitor_rect()) || ans->tag != fb.generation || now - ans->requested > 1s) return;
    if (!ans->result) {
      if (!fb.failure_msg) {
        qm::err_line("Quillmere: screen copy failed: " + ans->result.error().text);
        fb.failure_msg = true;
      }
      ++fb.failures;
      return;
    }
    auto& copy = *ans->result;
    ++st.gdi_copies;
    st.gdi += ans->took;
    if (!ans->scaled && (copy.width != mc->frame_width || copy.height != mc->frame_height)) {
      auto [uw, uh] = upright_size();
      if (copy.width != uw || copy.height != uh) {
        note_copy_size(size_note, copy.width, copy.height, uw, uh);
        return;
      }
    }
    bool becomes_picture = false;
    if (!fb.has_reference && !fb.came_from_gdi) {
      if (!cpu.empty()) {
        fb.reference = std::move(copy.bgra);
        fb.has_reference = true;
        fb.unchanged = 0;
        return;
      }
      becomes_picture = true;
    } else {
      const auto& against = fb.came_from_gdi ? cpu : fb.reference;
      if (against.size() == copy.bgra.size() && against == copy.bgra) {
        ++fb.unchanged;
        return;
      }
      fb.unchanged = 0;
      fb.reference.clear();
      fb.has_reference = false;
      fb.fast_until = now + 1s;
      fb.gdi_mark = true;
      if (!fb.fallback_msg) {
        qm::err_line(
            "Quillmere: graphics capture reports nothing while the screen changes. Copying the screen instead.");
        fb.fallback_msg = true;
      }
      becomes_picture = true;
    }
    if (!becomes_picture) return;
    fb.came_from_gdi = true;
    cpu = std::move(copy.bgra);
    cpu_w = copy.width;
    cpu_h = copy.height;
    ++st.gdi_changed;
    a.activity->raise(now);
    cpu_newer = true;
    captured_at = ans->requested;
    pending = arrived = true;
  }

  void issue_fallback_job(Mono now) {
    if (copier->busy()) return;
    Nanos c = now - fb.last_change;
    Nanos j = fb.job_issued ? now - fb.last_job : Nanos::max();
    bool b = busy(now);
    bool allowed;
    if (b || now < fb.fast_until)
      allowed = c >= 16ms && j >= 16ms;
    else if (fb.dup_delivered)
      allowed = c >= 250ms && j >= 2s;
    else
      allowed = c >= 250ms && j >= (fb.unchanged >= 8 ? Nanos(1s) : Nanos(250ms));
    if (!allowed) return;
    fb.job_issued = true;
    fb.last_job = now;
    copier->issue(CopyJob{now, monitor_rect(), b, gdi_height(), fb.generation});
  }

  // ---- making the picture ------------------------------------------------------

  enum class Scaled { made, busy, failed };

  qm::Result<void> create_scaler(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh) {
    if (ow < 2 || oh < 2 || ow % 2 || oh % 2) return qm::fail("the encode size is not even");
    auto s = std::make_shared<GpuScaler>();
    s->handle = mc->handle;
    s->in_width = iw, s->in_height = ih, s->out_width = ow, s->out_height = oh;
    s->rotation = mc->rotation;
    QM_TRY(s->processor, pc::create_processor(*mc->device, mc->held, {iw, ih, ow, oh, mc->rotation}));
    for (int i = 0; i < 4; ++i) {
      auto p = std::make_shared<PoolTexture>();
      QM_TRY(p->texture, pc::create_texture(*mc->device, ow, oh, pc::kFormatNv12, false));
      QM_TRY(p->view, pc::create_output_view(*s->processor, p->texture));
      if (!p->view) return qm::fail("video output view missing");
      s->pool.push_back(std::move(p));
    }
    for (auto& stg : s->staging) {
      QM_TRY(stg, pc::create_texture(*mc->device, ow, oh, pc::kFormatNv12, true));
    }
    mc->scaler = std::move(s);
    return {};
  }

  Scaled gpu_scale(Nv12Pixels& out, std::uint32_t& ow, std::uint32_t& oh) {
    auto held = pc::describe(*mc->held);
    std::uint32_t dw = held.width, dh = held.height;
    if (mc->rotation == 90 || mc->rotation == 270) std::swap(dw, dh);
    std::tie(ow, oh) = video::encode_size(dw, dh, height_cap);
    bool force = std::exchange(force_read_back, false);
    auto fail = [&](const std::string& e) {
      if (e.find("still with the encoder") != std::string::npos) {
        clock.sleep(1ms);
        return Scaled::busy;
      }
      if (!mc->cpu_scale)
        qm::err_line("Quillmere capture: the GPU scaler stopped (" + e + "); scaling with the CPU");
      if (mc->held_newest && mc->held) {
        if (read_staging(*mc, *mc->held, cpu)) {
          set_cpu_size_from(*mc);
          cpu_newer = true;
        }
        mc->held_newest = false;
      }
      mc->cpu_scale = true;
      mc->scaler.reset();
      return Scaled::failed;
    };
    auto& sc = mc->scaler;
    if (!sc || sc->in_width != held.width || sc->in_height != held.height || sc->out_width != ow ||
        sc->out_height != oh || sc->rotation != mc->rotation) {
      sc.reset();
      auto made = create_scaler(held.width, held.height, ow, oh);
      if (!made) return fail(made.error().text);
    }
    std::shared_ptr<PoolTexture> entry;
    for (auto& p : sc->pool)
      if (p.use_count() == 1) {
        entry = p;
        break;
      }
    if (!entry) return fail("every GPU picture is still with the encoder");
    if (read_back_buf.empty()) force = force || sc->read_backs == 0;
    ++sc->scales;
    auto t0 = std::chrono::steady_clock::now();
    bool locked = pc::lock_device(*mc->device);
    if (locked)
      DEVICE_LOCK_WAIT_US.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
    auto unlock = [&] {
      if (locked) pc::unlock_device(*mc->device);
    };
    if (auto b = pc::blit(*sc->processor, *entry->view); !b) {
      unlock();
      return fail(b.error().text);
    }
    pc::flush(*mc->device);
    bool read = force || !K || !encoder_textures;
    if (read) {
      ++sc->read_backs;
      auto stg = sc->staging[sc->staging_index];
      sc->staging_index ^= 1;
      (void)pc::copy_resource(*mc->device, *stg, *entry->texture);
      pc::flush(*mc->device);
      auto r = read_back(*mc->device, *stg, ow, oh, read_back_buf, true);
      if (r && *r == ReadBack::not_ready) r = read_back(*mc->device, *stg, ow, oh, read_back_buf, false);
      if (!r) {
        unlock();
        return fail(r.error().text);
      }
    }
    unlock();
    ++st.gpu_scales;
    if (read) ++st.gpu_read_backs;
    out.bytes = slot->take_spare();
    out.bytes.assign(read_back_buf.begin(), read_back_buf.end());
    if (encoder_textures) out.texture = std::shared_ptr<pc::Texture>(entry, entry->texture.get());
    out.bytes_valid = read;
    return Scaled::made;
  }

  // The CPU path: false when there is no CPU picture.
  bool cpu_scale_picture(BgraPixels& out, std::uint32_t& ow, std::uint32_t& oh) {
    if (cpu.empty()) return false;
    std::uint32_t w = cpu_w, h = cpu_h;
    if (static_cast<std::size_t>(w) * h * 4 != cpu.size()) {
      if (mc) std::tie(w, h) = upright_size();
      else w = static_cast<std::uint32_t>(std::max(gdi_rect.width, 1)), h = static_cast<std::uint32_t>(std::max(gdi_rect.height, 1));
    }
    std::tie(ow, oh) = video::encode_size(w, h, height_cap);
    auto t0 = clock.now();
    out.bytes = slot->take_spare();
    video::scale_bgra(cpu, w, h, ow, oh, out.bytes);
    st.scale += clock.now() - t0;
    ++st.scalings;
    return true;
  }

  // ---- encode results, pacing and reports --------------------------------------

  void handle_result(const EncodeResult& r, Mono now) {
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
    auto step = pace.step(now, r.encode_time, r.fps, r.backlog);
    if (step.changed) {
      apply_level_row();
      if (a.main)
        qm::err_line("Quillmere pace: picture level " + std::to_string(step.from) + " -> " + std::to_string(step.to) +
                     " because " + step.why);
    }
    if (pace.level != r.level)
      reason = step.changed && step.down ? "the pace stepped the picture down" : "the pace stepped the picture up";
  }

  void picture_report(Mono now) {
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

  void link_and_lag_report(Mono now, std::optional<std::uint32_t> R, std::uint32_t S) {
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

  // ---- back-pressure and hand-over ----------------------------------------------

  struct Waiting {
    bool waiting = false;
    bool all_keyframes = true;
    bool any_held = false;
  };

  Waiting viewers(Mono now) {
    Waiting w;
    if (a.main) {
      std::lock_guard lk(STREAM_SUBSCRIBERS.mu);
      for (const auto& s : STREAM_SUBSCRIBERS.list) {
        if (!s.slot) continue;
        bool active = s.active && s.active->load() != 0;
        if (active && s.slot->frame_is_recent(now)) w.waiting = true;
        if (active && s.slot->holds()) w.any_held = true;
        if (!s.slot->holds_keyframe()) w.all_keyframes = false;
      }
    } else if (a.frame_slot) {
      w.waiting = a.frame_slot->frame_is_recent(now);
      w.any_held = a.frame_slot->holds();
      w.all_keyframes = a.frame_slot->holds_keyframe();
    }
    return w;
  }

  void hand_over(std::variant<BgraPixels, Nv12Pixels> pixels, std::uint32_t w, std::uint32_t h, Mono step9,
                 std::optional<std::uint32_t> R, Mono now) {
    bool backlog = viewers(now).any_held || waited || slot->holds();
    std::uint32_t target = target_rate(R, rate);
    in_flight = true;
    Picture p;
    last_bytes.clear();
    if (auto* b = std::get_if<BgraPixels>(&pixels)) {
      last_bytes = b->bytes;
      last_bytes_gpu = false;
    } else if (auto* n = std::get_if<Nv12Pixels>(&pixels); n->bytes_valid) {
      last_bytes = n->bytes;
      last_bytes_gpu = true;
    }
    p.pixels = std::move(pixels);
    p.captured_at = captured_at;
    p.reason = reason;
    if (mc) p.device = mc->handle;
    p.width = w, p.height = h;
    p.fps = pace.fps;
    p.peak_rate = rate;
    p.rate = target;
    p.keyframe = K;
    p.repeat = !pending;
    p.backlog = backlog;
    p.fresh = pending;
    p.level = pace.level;
    if (slot->put(std::move(p))) ++st.replaced;
    last_handover = step9;
    next_deadline = now + (busy(now) ? interval / 2 : interval);
    reason = "the encoder was closed";
    pending = false;
    waited = false;
  }

  // ---- start, one pass, end ---------------------------------------------------------

  qm::Result<void> start() {
    Mono now = clock.now();
    pace = Pace::start(a.view->quality.load(), a.view->fps.load());
    apply_level_row();
    reason = "first picture of the session";
    refresh_at1 = now + 300ms;
    refresh_at2 = now + 900ms;
    last_handover = now - 2s;
    last_still_msg = now - 10s;
    last_open_attempt = now;
    last_output = now - 2s;
    next_deadline = now;
    a.keyframe->store(true);
    if (o.encode_thread) {
      EncodeThreadArgs ea;
      ea.label = source;
      ea.slot = slot;
      ea.stop = encode_stop;
      ea.results = results;
      ea.frame_slot = a.frame_slot;
      ea.notice = a.notice;
      ea.picture = a.picture;
      ea.main = a.main;
      QM_TRY(encoder, EncodeThread::start(std::move(ea)));
    }
    st.period_start = now;
    st.last_link_report = now;
    st.base_encoded = ENCODE_STATS.encoded.load();
    st.base_superseded = ENCODE_STATS.superseded.load();
    st.base_sent = SENT_BYTES.load();
    return {};
  }

  void end() {
    encoder.reset();  // stop_encode_thread
    copier.reset();   // leave_screen_copy
    mc.reset();
  }

  bool pass() {
    if (a.stop->load()) {
      end();
      return false;
    }
    arrived = false;
    Mono now = clock.now();
    bool any = false;
    while (auto r = results->try_pop()) {
      any = true;
      handle_result(*r, clock.now());
    }
    if (!any && a.main) picture_report(clock.now());

    screen_step(clock.now());

    now = clock.now();
    std::uint32_t w = wait_ms(now);
    if (mc) {
      duplication(w);
    } else if (gdi_only) {
      if (!gdi_only_copy(w)) return true;
    } else {
      clock.sleep(100ms);
      return true;
    }
    now = clock.now();
    cursor_watch(now);
    if (mc) fallback(now);

    std::uint8_t gdi = mc && fb.gdi_mark ? 1 : 0;
    if (gdi != written_gdi) {
      written_gdi = gdi;
      std::lock_guard lk(a.picture->mu);
      a.picture->gdi = gdi;
      ++a.picture->version;
    }

    if (refresh1 && now >= refresh_at1) {
      refresh1 = false;
      a.keyframe->store(true);
    }
    if (refresh2 && now >= refresh_at2) {
      refresh2 = false;
      a.keyframe->store(true);
    }

    if (!a.keyframe->load()) {
      Nanos since = now - last_handover;
      if (pending && since < 8ms) return true;
      if (!pending && now + 2ms < next_deadline) return true;
      if (pending && since < interval) {
        if (arrived) ++st.held_by_fps;
        return true;
      }
    }

    Mono step9 = clock.now();
    if (auto why = pace.apply_view(a.view->quality.load(), a.view->fps.load(), step9)) reason = *why;
    apply_level_row();

    bool must = a.keyframe->load() || step9 - last_output >= 1s;
    if (!pending && !must) {
      next_deadline = step9 + 8ms;
      return true;
    }
    bool gpu_on = mc && mc->held && !mc->cpu_scale;
    if (!gpu_on && cpu.empty()) return true;

    auto R = lowest_fresh_remb(step9);
    std::uint32_t S = window.bits(step9);
    if (a.main) link_and_lag_report(step9, R, S);
    if (auto line = link.step(step9, R, S, rate)) qm::err_line(*line);
    if (link.gate_ahead(step9) && !a.keyframe->load()) {
      clock.sleep(2ms);
      return true;
    }

    auto v = viewers(step9);
    bool key_wanted = a.keyframe->load();
    if (v.waiting && (!key_wanted || v.all_keyframes)) {
      if (key_wanted) a.keyframe->store(false);
      clock.sleep(2ms);
      waited = true;
      return true;
    }

    std::variant<BgraPixels, Nv12Pixels> pixels;
    std::uint32_t ow = 0, oh = 0;
    bool made = false;
    if (mc && mc->held && !mc->cpu_scale && !cpu_newer) {
      Nv12Pixels nv;
      auto s = gpu_scale(nv, ow, oh);
      if (s == Scaled::busy) return true;
      if (s == Scaled::made) {
        pixels = std::move(nv);
        made = true;
      }
    }
    if (!made) {
      BgraPixels b;
      if (!cpu_scale_picture(b, ow, oh)) return true;
      pixels = std::move(b);
    }
    if (!must && K) {
      std::vector<std::uint8_t>* bytes = nullptr;
      bool gpu = false;
      if (auto* b = std::get_if<BgraPixels>(&pixels)) bytes = &b->bytes;
      else if (auto* n = std::get_if<Nv12Pixels>(&pixels); n->bytes_valid) bytes = &n->bytes, gpu = true;
      if (bytes && !last_bytes.empty() && gpu == last_bytes_gpu && *bytes == last_bytes) {
        ++st.unchanged;
        slot->give_back(std::move(*bytes));
        next_deadline = clock.now() + 8ms;
        pending = false;
        return true;
      }
    }

    now = clock.now();
    if (repair.end_of_pass(now)) a.keyframe->store(true);
    K = a.keyframe->exchange(false);
    hand_over(std::move(pixels), ow, oh, step9, R, now);
    return true;
  }
};

CaptureLoop::CaptureLoop(CaptureArgs args, LoopOptions options)
    : m_(std::make_unique<Impl>(std::move(args), options)) {}
CaptureLoop::~CaptureLoop() { m_->end(); }
qm::Result<void> CaptureLoop::start() { return m_->start(); }
bool CaptureLoop::pass() { return m_->pass(); }
std::shared_ptr<PictureSlot> CaptureLoop::picture_slot() const { return m_->slot; }
std::shared_ptr<ThreadQueue<EncodeResult>> CaptureLoop::results() const { return m_->results; }
bool CaptureLoop::has_device() const { return m_->mc.has_value(); }
bool CaptureLoop::gdi_only() const { return m_->gdi_only; }
bool CaptureLoop::gpu_scaler() const { return m_->mc && m_->mc->scaler != nullptr; }
bool CaptureLoop::cpu_scale() const { return m_->mc && m_->mc->cpu_scale; }
std::uint32_t CaptureLoop::level() const { return m_->pace.level; }
std::uint64_t CaptureLoop::unchanged_skipped() const { return m_->st.unchanged; }
std::uint64_t CaptureLoop::replaced() const { return m_->st.replaced; }
bool CaptureLoop::gdi_mark() const { return m_->fb.gdi_mark; }

qm::Result<void> run(CaptureArgs args) {
  pc::FineTimer fine_timer;
  CaptureLoop loop(std::move(args));
  QM_TRY_VOID(loop.start());
  while (loop.pass()) {
  }
  return {};
}

}  // namespace capture
