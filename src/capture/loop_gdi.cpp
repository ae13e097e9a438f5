#include <algorithm>

#include "base/log.hpp"
#include "src/capture/loop_impl.hpp"

namespace capture {

namespace pc = platform::capture;
using namespace std::chrono_literals;

// ---- GDI-only copies ---------------------------------------------------------

std::uint32_t CaptureLoop::Impl::gdi_height() const { return level_row(gdi_row(quality(), pace.level)).gdi_height; }

// A GDI copy of the monitor without a device; false: the pass ends.
bool CaptureLoop::Impl::gdi_only_copy(std::uint32_t w) {
  Mono now = clock.now();
  const bool key = a.keyframe->load();
  const Mono due = last_handover + interval;
  if (pending && !key) {
    // A changed picture waits for its own time and no longer: a copy made
    // meanwhile would only replace it, a copy's time later.
    if (now < due) {
      clock.sleep(std::min<Nanos>(due - now, std::chrono::milliseconds(w)));
      return true;
    }
    // Due but held back (a viewer still has the last frame, or the link
    // holds the picture): it is copied again once it is older than a copy
    // takes, so that it is fresh when it goes.
    if (now - captured_at < gdi_took) return true;
  } else if (!pending && !key && busy(now)) {
    // The screen changes every frame: the next copy starts so that it ends
    // when its picture falls due.
    Mono start = copy_schedule.start_for(due, interval);
    if (now < start) {
      clock.sleep(std::min<Nanos>(start - now, 8ms));
      if (clock.now() < start) return false;
    }
  } else if (!pending) {
    clock.sleep(std::chrono::milliseconds(w));
  }
  now = clock.now();
  bool b = busy(now);
  auto t0 = clock.now();
  Nanos scaling{0};
  auto copy = b ? gdi_copy_scaled(gdi_rect, gdi_height(), std::move(gdi_spare), &gdi_target, &scaling)
                : gdi_copy(gdi_rect, std::move(gdi_spare), &gdi_target);
  Nanos took = clock.now() - t0;
  // The scale inside a scaled copy is reported as the scale it is.
  scaling = std::min(scaling, took);
  gdi_took = took;
  // Only scaled copies are made on a busy screen, where they are scheduled.
  if (copy && b) copy_schedule.took(took);
  if (!copy) {
    qm::err_line("Vell screen copy: " + copy.error().text);
    clock.sleep(200ms);
    return false;
  }
  const auto& before = cpu_lent ? last_bytes : cpu;
  bool changed = copy->bgra.size() != before.size() || copy->bgra != before;
  // A switch between scaled and full copies differs in size whatever the
  // screen did: it makes a picture but does not count as screen activity,
  // or each switch would keep the screen busy and switch again.
  bool switched = !before.empty() && b != cpu_scaled_copy;
  // A lent picture's storage is with the encoder; the slot hands back one
  // the encoder is done with.
  gdi_spare = cpu_lent ? slot->take_spare() : std::move(cpu);
  cpu_lent = false;
  cpu = std::move(copy->bgra);
  const bool copy_was_scaled = b && (copy->width != static_cast<std::uint32_t>(std::max(gdi_rect.width, 1)) ||
                                      copy->height != static_cast<std::uint32_t>(std::max(gdi_rect.height, 1)));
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
    st.copy += took - scaling;
    if (copy_was_scaled) {
      st.scale += scaling;
      ++st.scalings;
    }
    pending = arrived = true;
  }
  note_cursor(*a.cursor, now, cpu_w, cpu_h, gdi_rect.x, gdi_rect.y, gdi_rect.width, gdi_rect.height);
  return true;
}

// ---- the screen-copy fallback beside an open duplication -------------------

void CaptureLoop::Impl::fallback(Mono now) {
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

void CaptureLoop::Impl::take_fallback_answer(Mono now) {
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
  cpu_lent = false;
  cpu_w = copy.width;
  cpu_h = copy.height;
  ++st.gdi_changed;
  a.activity->raise(now);
  cpu_newer = true;
  captured_at = ans->requested;
  pending = arrived = true;
}

void CaptureLoop::Impl::issue_fallback_job(Mono now) {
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

}  // namespace capture
