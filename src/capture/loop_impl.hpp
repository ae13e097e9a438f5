#pragma once
// Inside the capture module only. The capture loop's state, shared by the
// files that make up its passes: loop.cpp (monitor, frames, hand-over, the
// pass), loop_gdi.cpp (GDI-only copies and the screen-copy fallback),
// loop_scale.cpp (the GPU and CPU scalers) and loop_reports.cpp (encode
// results, pacing and reports).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/capture/loop.hpp"
#include "src/capture/pacing.hpp"
#include "src/capture/screens.hpp"
#include "src/capture/status.hpp"

namespace capture {

struct CaptureLoop::Impl {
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

  static std::int64_t whole_ms(Nanos d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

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
  // The CPU picture went to the encoder as it was (it had the encode size
  // already); last_bytes, hand_over's copy of it, stands in for it until the
  // next copy replaces it.
  bool cpu_lent = false;
  std::uint64_t same_size_copies = 0;  // CPU pictures copied at their own size
  std::vector<std::uint8_t> gdi_spare;  // storage the next GDI-only copy reuses
  platform::capture::CopyTarget gdi_target;  // the GDI-only copies' section, gone with the loop
  Nanos gdi_took{0};                     // how long the last GDI-only copy took
  CopySchedule copy_schedule;            // when the next one starts on a busy screen

  bool pending = false, arrived = false, waited = false;
  Mono captured_at{}, last_handover{}, next_deadline{};
  Nanos interval{33'333'333};
  Pace pace;
  std::uint32_t rate = 0;
  std::uint32_t fixed_rate = 0;  // test builds: the rate every level is held to (0: the level's own)
  bool fixed_level = false;      // test builds: the level is not stepped from encode results
  std::uint32_t height_cap = 720;
  const char* reason = "first picture of the session";
  KeyRepair repair;
  LinkControl link;
  std::optional<std::uint64_t> seen_loss;  // the loss report the link control last saw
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
  platform::capture::Point last_cursor{};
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
    rate = fixed_rate ? fixed_rate : level_rate(pace.level, pace.fps);
    height_cap = level_row(pace.level).height_cap;
  }

  // ---- the monitor ----------------------------------------------------------
  void install(MonitorCapture m, Mono now);
  void drop_device();
  Rect monitor_rect() const;
  void publish(const screens::Screen& s, std::size_t index, std::size_t count);
  void write_rect(const screens::Screen& s);
  void screen_step(Mono now);

  // ---- waiting and taking frames --------------------------------------------
  std::uint32_t wait_ms(Mono now) const;
  void new_frame(Mono now, std::uint32_t accumulated);
  void reopen(const std::string& error);
  void set_cpu_size_from(const MonitorCapture& m);
  std::pair<std::uint32_t, std::uint32_t> upright_size() const;
  void duplication(std::uint32_t w);
  void cursor_watch(Mono now);

  // ---- GDI-only copies ---------------------------------------------------------
  std::uint32_t gdi_height() const;
  bool gdi_only_copy(std::uint32_t w);

  // ---- the screen-copy fallback beside an open duplication -------------------
  void fallback(Mono now);
  void take_fallback_answer(Mono now);
  void issue_fallback_job(Mono now);

  // ---- making the picture ------------------------------------------------------
  enum class Scaled { made, busy, failed };

  qm::Result<void> create_scaler(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh);
  Scaled gpu_scale(Nv12Pixels& out, std::uint32_t& ow, std::uint32_t& oh);
  bool cpu_scale_picture(BgraPixels& out, std::uint32_t& ow, std::uint32_t& oh);

  // ---- encode results, pacing and reports --------------------------------------
  void handle_result(const EncodeResult& r, Mono now);
  void picture_report(Mono now);
  void link_and_lag_report(Mono now, std::optional<std::uint32_t> R, std::uint32_t S);

  // ---- back-pressure and hand-over ----------------------------------------------
  struct Waiting {
    bool waiting = false;
    bool all_keyframes = true;
    bool any_held = false;
  };

  Waiting viewers(Mono now);
  void hand_over(std::variant<BgraPixels, Nv12Pixels> pixels, std::uint32_t w, std::uint32_t h, Mono step9,
                 std::optional<std::uint32_t> R, Mono now);

  // ---- start, one pass, end ---------------------------------------------------------
  qm::Result<void> start();
  void end();
  bool pass();
};

}  // namespace capture
