#include "src/capture/loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/mono_wait.hpp"
#include "platform/system.hpp"
#include "src/capture/loop_impl.hpp"

namespace capture {

namespace pc = platform::capture;
using namespace std::chrono_literals;

namespace {

class RealLoopClock final : public LoopClock {
 public:
  Mono now() override { return std::chrono::steady_clock::now(); }
  void sleep(Nanos d) override {
    if (d.count() > 0) qm::mono_sleep(d);
  }
};

}  // namespace

// Never destroyed: a capture thread may still be in a pass while the
// process ends.
LoopClock& real_loop_clock() {
  static auto* c = new RealLoopClock;
  return *c;
}

// ---- the monitor ----------------------------------------------------------

void CaptureLoop::Impl::install(MonitorCapture m, Mono now) {
  mc = std::move(m);
  fb.restart(now, false);
}

void CaptureLoop::Impl::drop_device() {
  mc.reset();
}

Rect CaptureLoop::Impl::monitor_rect() const {
  if (mc) return Rect{mc->x, mc->y, mc->width, mc->height};
  return gdi_rect;
}

void CaptureLoop::Impl::publish(const screens::Screen& s, std::size_t index, std::size_t count) {
  publish_screen(*a.status, s.label, index, count, false);
}

void CaptureLoop::Impl::write_rect(const screens::Screen& s) {
  std::lock_guard lk(a.rect->mu);
  a.rect->left = s.x, a.rect->top = s.y, a.rect->width = s.width, a.rect->height = s.height;
}

void CaptureLoop::Impl::screen_step(Mono now) {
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
  cpu_lent = false;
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

std::uint32_t CaptureLoop::Impl::wait_ms(Mono now) const {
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

void CaptureLoop::Impl::new_frame(Mono now, std::uint32_t accumulated) {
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

void CaptureLoop::Impl::reopen(const std::string& error) {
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
  cpu_lent = false;
  cpu_w = cpu_h = 0;
  fb.restart(now, false);
}

void CaptureLoop::Impl::set_cpu_size_from(const MonitorCapture& m) {
  cpu_lent = false;
  bool turned = m.rotation == 90 || m.rotation == 270;
  cpu_w = turned ? m.frame_height : m.frame_width;
  cpu_h = turned ? m.frame_width : m.frame_height;
}

std::pair<std::uint32_t, std::uint32_t> CaptureLoop::Impl::upright_size() const {
  bool turned = mc->rotation == 90 || mc->rotation == 270;
  return turned ? std::pair{mc->frame_height, mc->frame_width} : std::pair{mc->frame_width, mc->frame_height};
}

// One Desktop Duplication wait; false when the monitor is being reopened.
void CaptureLoop::Impl::duplication(std::uint32_t w) {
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

void CaptureLoop::Impl::cursor_watch(Mono now) {
  auto p = pc::cursor_pos();
  if (!p) return;
  if (have_cursor && (p->x != last_cursor.x || p->y != last_cursor.y)) {
    last_motion = now;
    cursor_moved = true;
  }
  have_cursor = true;
  last_cursor = *p;
}

// ---- back-pressure and hand-over ----------------------------------------------

CaptureLoop::Impl::Waiting CaptureLoop::Impl::viewers(Mono now) {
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

void CaptureLoop::Impl::hand_over(std::variant<BgraPixels, Nv12Pixels> pixels, std::uint32_t w, std::uint32_t h,
                                  Mono step9, std::optional<std::uint32_t> R, Mono now) {
  bool backlog = viewers(now).any_held || waited || slot->holds();
  std::uint32_t target = target_rate(link.steering(R), rate);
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
  // A picture without a new desktop frame behind it shows the screen as it
  // is now: it was still since. Stamped with the old frame's instant, it
  // would stall the stream's clock and be dropped as stale on the way.
  p.captured_at = pending ? captured_at : step9;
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

qm::Result<void> CaptureLoop::Impl::start() {
  Mono now = clock.now();
  pace = Pace::start(a.view->quality.load(), a.view->fps.load());
#ifdef QM_TEST_HOOKS
  // Benchmarks compare senders at one encoded size: the picture's rate held
  // at QUILLMERE_TEST_VIDEO_KBITS whatever its level.
  if (auto k = platform::env_var("QUILLMERE_TEST_VIDEO_KBITS")) {
    long v = std::strtol(k->c_str(), nullptr, 10);
    if (v >= 100 && v <= 100'000) fixed_rate = static_cast<std::uint32_t>(v) * 1000;
  }
  // ... and at one picture size: the level the viewer's quality starts it at,
  // not stepped by the encode results (the viewer's own choices still apply).
  if (auto h = platform::env_var("QUILLMERE_TEST_VIDEO_LEVEL_HELD")) fixed_level = *h == "1";
#endif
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

void CaptureLoop::Impl::end() {
  encoder.reset();  // stop_encode_thread
  copier.reset();   // leave_screen_copy
  mc.reset();
}

bool CaptureLoop::Impl::pass() {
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
  if (!gpu_on && cpu.empty() && !cpu_lent) return true;

  auto R = lowest_fresh_remb(step9);
  std::uint32_t S = window.bits(step9);
  if (a.main) link_and_lag_report(step9, R, S);
  auto lost = newest_loss_report(step9);
  bool loss = lost && lost != seen_loss;
  seen_loss = lost;
  if (auto line = link.step(step9, R, S, rate, loss)) qm::err_line(*line);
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
      // A lent CPU picture equals last_bytes, which keeps standing in for it.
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
std::uint64_t CaptureLoop::same_size_copies() const { return m_->same_size_copies; }
CaptureLoop::WorkTimes CaptureLoop::work_times() const { return {m_->st.copy, m_->st.scale, m_->st.scalings}; }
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
