#include "src/capture/window_stream.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/encode/video.hpp"
#include "src/encode/video_encoder.hpp"

namespace programs {

namespace pc = platform::capture;
using capture::Mono;
using namespace std::chrono_literals;

namespace {

struct Row {
  std::uint32_t height;
  std::uint32_t base_rate;
};
constexpr Row kRows[4] = {{360, 1'600'000}, {480, 2'600'000}, {720, 4'500'000}, {1080, 6'500'000}};

std::uint64_t module_generation() { return encode::ENCODER_GENERATION.load(); }

}  // namespace

bool prints_blank(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  if (w < 1 || h < 1 || bgra.size() != static_cast<std::size_t>(w) * h * 4) return false;
  const std::uint8_t* first = bgra.data();
  for (std::uint32_t k = 0; k < 24; ++k)
    for (std::uint32_t j = 0; j < 24; ++j) {
      std::size_t row = static_cast<std::size_t>(h - 1) * k / 23, col = static_cast<std::size_t>(w - 1) * j / 23;
      const std::uint8_t* p = &bgra[(row * w + col) * 4];
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) return false;
    }
  return true;
}

void window_stream_thread(WindowStreamArgs a) {
  capture::LoopClock& clock = a.clock ? *a.clock : capture::real_loop_clock();
  capture::GenerationFn generation = a.generation ? a.generation : module_generation;
  if (!a.listed || !a.listed(a.window)) return;
  std::unique_ptr<capture::StreamEncoder> enc;
  std::uint32_t ew = 0, eh = 0, efps = 0, erate = 0;
  std::uint64_t egen = 0;
  Mono last_frame = clock.now() - 2s;
  Mono last_check = clock.now();
  std::uint32_t blank = 0;
  std::uint8_t note = 0;
  bool from_screen = false;
  bool shown_before = true;
  std::vector<std::uint8_t> scaled;

  while (true) {
    if (a.stop->load() || !pc::window_exists(a.window)) break;
    // Wait for a window that can be shown.
    auto f = pc::window_facts(a.window);
    if (!f.visible || f.minimized) {
      shown_before = false;
      clock.sleep(200ms);
      continue;
    }
    if (!shown_before || clock.now() - last_check >= 1s) {
      last_check = clock.now();
      if (!a.listed(a.window)) {
        shown_before = false;
        clock.sleep(200ms);
        continue;
      }
    }
    shown_before = true;
    std::uint8_t q = std::min<std::uint8_t>(a.view->quality.load(), 3);
    std::uint32_t fps = a.view->fps.load() == 15 ? 15 : 30;
    std::uint32_t rate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(kRows[q].base_rate) * (fps == 15 ? 45 : 60) / 60);
    if (clock.now() - last_frame < std::chrono::milliseconds(static_cast<std::int64_t>(1000 / fps))) {
      clock.sleep(8ms);
      continue;
    }
    WindowId fg = pc::foreground_window();
    bool front = fg == a.window;
    auto rect = pc::window_facts(a.window).rect;
    if (!rect) {
      clock.sleep(200ms);
      continue;
    }
    std::int32_t w = std::max(rect->right - rect->left, 0), h = std::max(rect->bottom - rect->top, 0);
    if (w < 16 || w > 7680 || h < 16 || h > 4320) {
      clock.sleep(200ms);
      continue;
    }
    {
      std::lock_guard lk(a.rect->mu);
      a.rect->left = rect->left, a.rect->top = rect->top, a.rect->width = w, a.rect->height = h;
    }
    // The program's own windows above it: menus, pop-ups, dialogs.
    std::vector<pc::Box> overlays;
    bool copied_from_screen = from_screen;
    if (!from_screen && f.pid != 0) {
      WindowId above = a.window;
      for (int i = 0; i < 512; ++i) {
        above = pc::window_above(above);
        if (above == 0) break;
        auto o = pc::window_facts(above);
        if (o.pid != f.pid || !o.visible || o.cloaked.value_or(false) || !o.rect) continue;
        pc::Box in{std::max(o.rect->left, rect->left), std::max(o.rect->top, rect->top),
                   std::min(o.rect->right, rect->right), std::min(o.rect->bottom, rect->bottom)};
        if (in.right <= in.left || in.bottom <= in.top) continue;
        overlays.push_back(pc::Box{in.left - rect->left, in.top - rect->top, in.right - rect->left, in.bottom - rect->top});
      }
    }
    auto pic = pc::window_picture(a.window, *rect, from_screen, overlays);
    if (!pic) {
      clock.sleep(200ms);
      continue;
    }
    std::uint32_t uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
    if (!copied_from_screen) {
      if (!prints_blank(pic->bgra, uw, uh)) {
        blank = 0;
        note = 0;
      } else {
        if (blank < 0xFFFFFFFFu) ++blank;
        if (blank >= 3) {
          std::uint8_t wanted = front ? 1 : 2;
          if (wanted == note) {
            from_screen = front;
          } else {
            WINDOW_NOTE.window.store(a.window);
            WINDOW_NOTE.reason.store(wanted);
            WINDOW_NOTE.version.fetch_add(1);
            note = wanted;
            if (wanted == 1) {
              qm::err_line("Quillmere window: a program prints blank; copying it from the screen while it is in front");
              from_screen = true;
            } else {
              from_screen = false;
            }
          }
        }
      }
    } else if (!front) {
      from_screen = false;
      blank = 2;
    }
    auto [tw, th] = video::encode_size(uw, uh, kRows[q].height);
    video::scale_bgra(pic->bgra, uw, uh, tw, th, scaled);
    if (!enc || ew != tw || eh != th || efps != fps || erate != rate || egen != generation()) {
      capture::EncoderRequest req{"window", tw, th, fps, rate, std::nullopt, std::nullopt};
      std::uint64_t gen = generation();
      auto made = a.opener(req);
      if (!made) {
        qm::err_line("Quillmere window encode: " + made.error().text);
        clock.sleep(400ms);
        continue;
      }
      enc = std::move(*made);
      ew = tw, eh = th, efps = fps, erate = rate, egen = gen;
    }
    bool key = a.keyframe->exchange(false) || clock.now() - last_frame > 2s;
    Mono at = clock.now();
    auto out = enc->encode_bgra(scaled, tw, th, key, false);
    if (!out || out->empty()) continue;
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - last_frame);
    capture::Nanos dur = since.count() <= 0 ? capture::Nanos(1ms) : std::min<capture::Nanos>(since, 40ms);
    bool idr = encode::has_idr(*out);
    a.slot->replace(capture::EncodedFrame{std::move(*out), dur, at, idr});
    last_frame = clock.now();
    if (a.notice) a.notice->notify();
  }
  enc.reset();
}

}  // namespace programs
