#pragma once
// The screen-capture calls: the monitor and output lists, the graphics device
// with Desktop Duplication and textures, the Direct3D 11 video processor, GDI
// copies of the screen and of program windows, and the pointer position.
// Every rule about what to do with the answers lives above this layer; the
// stand-in answers from a scripted desktop that tests set up.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::capture {

// ---- monitors and outputs ----------------------------------------------------

struct Box {  // left, top, right, bottom
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct GdiMonitor {
  bool info_ok = true;      // the monitor information could be read
  std::u16string device;    // the raw device string (up to 32 units)
  Box rect;                 // the full monitor rectangle
};

struct OutputDesc {
  bool desc_ok = true;
  std::u16string device;
  Box rect;
  bool attached = true;
};

struct AdapterDesc {
  bool desc_ok = true;
  bool software = false;
  std::vector<OutputDesc> outputs;  // in index order, up to the first failed enumeration
};

struct DisplayView {
  std::vector<GdiMonitor> monitors;  // in the order the system reports them
  bool factory_ok = true;
  std::vector<AdapterDesc> adapters;  // index order, up to the first failed enumeration (at most 8)
};

DisplayView read_displays();

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<Point> cursor_pos();

// Asks for 1 ms timer resolution while it lives: the capture loop's waits
// are 1-17 ms, and Windows rounds a sleep up to its 15.6 ms tick otherwise.
class FineTimer {
 public:
  FineTimer();
  ~FineTimer();
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  bool held_ = false;
};

// ---- graphics device, duplication, textures ---------------------------------

class Device;
class Texture;
class Duplication;
class VideoProcessor;
class OutputView;

inline constexpr std::uint32_t kFormatBgra = 87;
inline constexpr std::uint32_t kFormatNv12 = 103;

// A failure of a system call: its code and the system's text for it.
struct CallError {
  std::int32_t code = 0;
  std::string text;
};

// Makes a device on the adapter with BGRA and video support, then with BGRA
// support only; turns multithread protection on. The serial is the caller's.
qm::Result<std::shared_ptr<Device>> create_device(std::uint32_t adapter);
// GetDeviceRemovedReason reports a failure.
bool device_removed(Device& d);

struct Duplicated {
  std::shared_ptr<Duplication> dup;
  std::uint32_t rotation_code = 1;  // DXGI_MODE_ROTATION: 2, 3, 4 are turned
};
qm::Result<Duplicated> duplicate_output(Device& d, std::uint32_t adapter, std::uint32_t output);

struct FrameInfo {
  std::int64_t last_mouse_update = 0;  // 0: no pointer report in this frame
  std::uint32_t accumulated = 0;       // 0: the desktop image did not change
  bool protected_masked = false;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
};

enum class Acquire { frame, timeout, access_lost, failed };
struct Acquired {
  Acquire status = Acquire::timeout;
  FrameInfo info;
  std::shared_ptr<Texture> texture;  // the desktop image, when one came with the frame
  bool resource_came = false;        // a resource came, even if it is not a texture
  CallError error;                   // for access_lost and failed
};
Acquired acquire_frame(Duplication& dup, std::uint32_t timeout_ms);
qm::Result<void> release_frame(Duplication& dup);

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
};
TextureDesc describe(Texture& t);

// staging: CPU-readable, no binding; otherwise a render target (and a shader
// resource for BGRA).
qm::Result<std::shared_ptr<Texture>> create_texture(Device& d, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t format, bool staging);
qm::Result<void> copy_resource(Device& d, Texture& dst, Texture& src);
void flush(Device& d);

struct Mapped {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  bool still_drawing = false;  // only when mapped without waiting
};
qm::Result<Mapped> map_read(Device& d, Texture& t, bool do_not_wait);
void unmap(Device& d, Texture& t);

// The device's multithread lock; false when the context has none.
bool lock_device(Device& d);
void unlock_device(Device& d);

// The system's own pointers, for the encoder that takes textures.
void* native_device(Device& d);
void* native_texture(Texture& t);

// ---- the video processor -------------------------------------------------------

struct ProcessorSetup {
  std::uint32_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
  std::uint32_t rotation = 0;  // degrees
};
// Creates the processor with its input view on `input`, configured for one
// stream: BGRA full range in, NV12 BT.601 studio range out, scaled and turned.
qm::Result<std::shared_ptr<VideoProcessor>> create_processor(Device& d, const std::shared_ptr<Texture>& input,
                                                             const ProcessorSetup& s);
qm::Result<std::shared_ptr<OutputView>> create_output_view(VideoProcessor& p, const std::shared_ptr<Texture>& target);
qm::Result<void> blit(VideoProcessor& p, OutputView& out);

// ---- GDI ---------------------------------------------------------------------

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // rows top down, 4 bytes a pixel
};
// Copies a rectangle of the screen at full size, or stretched (HALFTONE) to
// out_width x out_height. Errors: "no screen", "the screen did not answer".
// `reuse` lends its storage to the picture: a fresh buffer of a screen's
// size costs the page faults of every page (10 ms for 1920x1080 under Wine).
// `keep` is what a run of copies keeps between them; without one the copy
// makes its own and lets it go.
class CopyTarget;
qm::Result<Pixels> gdi_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                            std::uint32_t out_width, std::uint32_t out_height, std::vector<std::uint8_t> reuse = {},
                            CopyTarget* keep = nullptr);

// What a run of GDI copies keeps between copies (on Windows a memory context
// with a section of the picture's size, remade when the size changes), so a
// copy need not make them afresh. It belongs to whoever runs the copies, one
// thread at a time, and goes with its owner: a capture that ends leaves no
// section behind.
class CopyTarget {
 public:
  CopyTarget();
  ~CopyTarget();
  CopyTarget(const CopyTarget&) = delete;
  CopyTarget& operator=(const CopyTarget&) = delete;

  struct State;
  State& state() { return *s_; }

  // A copy at the screen's size that its caller scales itself: kept for the
  // next one, since a fresh buffer of a screen's size costs the page faults
  // of every page.
  std::vector<std::uint8_t> full_size;

 private:
  std::unique_ptr<State> s_;
};

// ---- program windows ---------------------------------------------------------

using WindowId = std::uint64_t;

struct WindowFacts {
  bool visible = false;
  bool shell = false;  // the shell's desktop window
  std::uint64_t ex_style = 0;
  bool has_owner = false;
  std::optional<bool> cloaked;  // none: the query failed
  std::optional<Box> rect;
  std::u16string title;  // at most 80 units
  std::uint32_t pid = 0;
  bool minimized = false;
};

std::vector<WindowId> top_level_windows();  // in the system's order
WindowFacts window_facts(WindowId w);
bool window_exists(WindowId w);
std::uint32_t own_pid();
WindowId foreground_window();
// The next window above `w` in the z-order, or 0.
WindowId window_above(WindowId w);

// Prints the window (full content) into a picture of its size, then paints
// `overlays` (rectangles relative to the window, copied from the screen).
// copy_from_screen copies the window's rectangle from the screen instead.
qm::Result<Pixels> window_picture(WindowId w, const Box& rect, bool copy_from_screen,
                                  const std::vector<Box>& overlays);

#if !defined(_WIN32)
// The stand-in's scripted desktop.
namespace standin {
void reset();
void set_displays(DisplayView v);
void set_cursor(std::optional<Point> p);
// The virtual desktop as GDI sees it: a picture placed at (left, top).
void set_desktop(std::int32_t left, std::int32_t top, Pixels p);
void set_gdi_failure(std::optional<std::string> text);
// While held, GDI copies wait inside the call (a copy Windows does not finish).
void hold_gdi(bool held);
std::uint64_t gdi_copies();
// Runs at the start of every GDI copy, outside the stand-in's lock: what
// happens while a copy takes its time (a test's clock moves, the screen
// changes).
void on_gdi_copy(std::function<void()> f);

void fail_device_creation(int times, std::string text);
// Marks the adapter's devices removed, and the ones made there until cleared;
// clearing affects only devices made afterwards.
void set_device_removed(std::uint32_t adapter, bool removed);
std::uint64_t devices_made();
void fail_duplication(std::optional<std::string> text);
void set_rotation_code(std::uint32_t code);

// One scripted answer of acquire_frame; when none is queued the answer is a
// time-out.
struct Outcome {
  Acquire status = Acquire::frame;
  FrameInfo info;
  std::uint32_t format = kFormatBgra;
  Pixels image;  // the desktop frame, when one comes with it
  std::int32_t code = 0;
};
void push_outcome(Outcome o);
std::size_t outcomes_left();

// The video processor: none (E_NOINTERFACE) or present; rotation support;
// a blit that fails.
void set_video_processor(bool present, bool rotation = true);
void fail_blit(bool fail);
std::uint64_t blits();

// Program windows.
struct FakeWindow {
  WindowId id = 0;
  WindowFacts facts;
  Pixels print;        // what PrintWindow paints
  bool print_fails = false;
};
void set_windows(std::vector<FakeWindow> top_down);
void set_foreground(WindowId w);
void set_own_pid(std::uint32_t pid);
// Changes a scripted window in place (the window facility's actions);
// false when there is no such window.
bool update_window(WindowId id, const std::function<void(FakeWindow&)>& change);
}  // namespace standin
#endif

}  // namespace platform::capture
