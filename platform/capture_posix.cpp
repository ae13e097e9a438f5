// The stand-in: a scripted desktop. Devices, textures and the video processor
// are byte buffers; Desktop Duplication answers from a queue of outcomes; GDI
// copies read a picture placed on the virtual desktop.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/capture.hpp"

namespace platform::capture {

class Device {
 public:
  std::uint32_t adapter = 0;
  std::atomic<bool> removed{false};
  std::atomic<int> locks{0};
};

class Texture {
 public:
  std::uint32_t width = 0, height = 0, format = kFormatBgra;
  bool staging = false;
  std::uint32_t pitch = 0;  // bytes a row, padded like a real mapping
  std::vector<std::uint8_t> bytes;
  std::uint32_t rows() const { return format == kFormatNv12 ? height * 3 / 2 : height; }
};

class Duplication {};

class OutputView {
 public:
  std::shared_ptr<Texture> target;
};

class VideoProcessor {
 public:
  std::shared_ptr<Texture> input;
  ProcessorSetup setup;
};

namespace {

struct World {
  std::mutex mu;
  std::condition_variable cv;
  DisplayView displays;
  std::optional<Point> cursor;
  std::int32_t desk_left = 0, desk_top = 0;
  Pixels desktop;
  std::optional<std::string> gdi_failure;
  bool gdi_held = false;
  std::uint64_t gdi_copies = 0;
  std::function<void()> on_gdi_copy;
  int device_failures = 0;
  std::string device_failure_text;
  std::vector<std::weak_ptr<Device>> devices;
  std::vector<std::uint32_t> removed_adapters;  // devices made there are born removed
  std::uint64_t devices_made = 0;
  std::optional<std::string> dup_failure;
  std::uint32_t rotation_code = 1;
  std::deque<standin::Outcome> outcomes;
  bool processor = true;
  bool processor_rotation = true;
  bool blit_fails = false;
  std::uint64_t blits = 0;
  std::vector<standin::FakeWindow> windows;
  WindowId foreground = 0;
  std::uint32_t own_pid = 4242;
};

// Never destroyed: a capture thread may still be copying from the desktop
// while the process ends, as on Windows, where the screen outlives us.
World& world() {
  static World& w = *new World;
  return w;
}

std::uint32_t bytes_per_pixel(std::uint32_t format) {
  switch (format) {
    case kFormatNv12:
      return 1;
    case 10:  // R16G16B16A16_FLOAT
    case 11:  // R16G16B16A16_UNORM
      return 8;
    default:
      return 4;
  }
}

std::shared_ptr<Texture> make_texture(std::uint32_t w, std::uint32_t h, std::uint32_t format, bool staging) {
  auto t = std::make_shared<Texture>();
  t->width = w;
  t->height = h;
  t->format = format;
  t->staging = staging;
  t->pitch = w * bytes_per_pixel(format) + 16;
  t->bytes.assign(static_cast<std::size_t>(t->pitch) * t->rows(), 0);
  return t;
}

// Reads the desktop at virtual-desktop pixel (x, y); outside it is black.
void desktop_pixel(const World& w, std::int64_t x, std::int64_t y, std::uint8_t* out) {
  std::int64_t dx = x - w.desk_left, dy = y - w.desk_top;
  if (dx < 0 || dy < 0 || dx >= w.desktop.width || dy >= w.desktop.height) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const std::uint8_t* p = &w.desktop.bgra[(static_cast<std::size_t>(dy) * w.desktop.width + dx) * 4];
  std::copy(p, p + 4, out);
  out[3] = 0;  // GDI leaves the fourth byte 0
}

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

DisplayView read_displays() {
  std::lock_guard lk(world().mu);
  return world().displays;
}

std::optional<Point> cursor_pos() {
  std::lock_guard lk(world().mu);
  return world().cursor;
}

qm::Result<std::shared_ptr<Device>> create_device(std::uint32_t adapter) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  if (w.device_failures > 0) {
    --w.device_failures;
    return qm::fail(w.device_failure_text);
  }
  auto d = std::make_shared<Device>();
  d->adapter = adapter;
  d->removed = std::find(w.removed_adapters.begin(), w.removed_adapters.end(), adapter) != w.removed_adapters.end();
  w.devices.push_back(d);
  ++w.devices_made;
  return d;
}

bool device_removed(Device& d) { return d.removed.load(); }

qm::Result<Duplicated> duplicate_output(Device& d, std::uint32_t, std::uint32_t) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  if (w.dup_failure) return qm::fail(*w.dup_failure);
  return Duplicated{std::make_shared<Duplication>(), w.rotation_code};
}

Acquired acquire_frame(Duplication&, std::uint32_t) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  Acquired a;
  if (w.outcomes.empty()) return a;
  auto o = std::move(w.outcomes.front());
  w.outcomes.pop_front();
  a.status = o.status;
  a.info = o.info;
  a.error = CallError{o.code, "scripted failure " + std::to_string(o.code)};
  if (o.status == Acquire::frame && o.image.width > 0) {
    auto t = make_texture(o.image.width, o.image.height, o.format, false);
    std::uint32_t row = o.image.width * bytes_per_pixel(o.format);
    for (std::uint32_t y = 0; y < o.image.height; ++y) {
      std::size_t from = static_cast<std::size_t>(y) * row;
      if (from + row > o.image.bgra.size()) break;
      std::copy_n(o.image.bgra.begin() + from, row, t->bytes.begin() + static_cast<std::size_t>(y) * t->pitch);
    }
    a.texture = t;
    a.resource_came = true;
  }
  return a;
}

qm::Result<void> release_frame(Duplication&) { return {}; }

TextureDesc describe(Texture& t) { return {t.width, t.height, t.format}; }

qm::Result<std::shared_ptr<Texture>> create_texture(Device&, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t format, bool staging) {
  if (width == 0 || height == 0) return qm::fail("scripted: empty texture");
  return make_texture(width, height, format, staging);
}

qm::Result<void> copy_resource(Device&, Texture& dst, Texture& src) {
  if (dst.width != src.width || dst.height != src.height || dst.format != src.format)
    return qm::fail("scripted: copy between textures of different shapes");
  dst.bytes = src.bytes;
  return {};
}

void flush(Device&) {}

qm::Result<Mapped> map_read(Device&, Texture& t, bool) {
  if (!t.staging) return qm::fail("scripted: map of a texture without CPU access");
  return Mapped{t.bytes.data(), t.pitch, false};
}

void unmap(Device&, Texture&) {}

bool lock_device(Device& d) {
  d.locks.fetch_add(1);
  return true;
}
void unlock_device(Device& d) { d.locks.fetch_sub(1); }

void* native_device(Device& d) { return &d; }
void* native_texture(Texture& t) { return &t; }

qm::Result<std::shared_ptr<VideoProcessor>> create_processor(Device&, const std::shared_ptr<Texture>& input,
                                                             const ProcessorSetup& s) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  if (!w.processor) return qm::fail("No such interface supported (0x80004002)");
  if (s.rotation != 0 && !w.processor_rotation) return qm::fail("the graphics card cannot turn the picture");
  auto p = std::make_shared<VideoProcessor>();
  p->input = input;
  p->setup = s;
  return p;
}

qm::Result<std::shared_ptr<OutputView>> create_output_view(VideoProcessor&, const std::shared_ptr<Texture>& target) {
  auto v = std::make_shared<OutputView>();
  v->target = target;  // a view holds its resource, as a real one does
  return v;
}

// Nearest-neighbour scale and turn, then BT.601 studio range: what the card
// does, closely enough for the loop's rules.
qm::Result<void> blit(VideoProcessor& p, OutputView& out) {
  {
    auto& w = world();
    std::lock_guard lk(w.mu);
    ++w.blits;
    if (w.blit_fails) return qm::fail("scripted: the blit failed");
  }
  const Texture& in = *p.input;
  Texture& o = *out.target;
  const auto& s = p.setup;
  std::uint32_t dw = (s.rotation == 90 || s.rotation == 270) ? in.height : in.width;
  std::uint32_t dh = (s.rotation == 90 || s.rotation == 270) ? in.width : in.height;
  auto src = [&](std::uint32_t ox, std::uint32_t oy) {
    std::uint32_t ux = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ox) * dw / s.out_width);
    std::uint32_t uy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy) * dh / s.out_height);
    std::uint32_t sx = ux, sy = uy;
    switch (s.rotation) {  // the upright pixel (ux, uy) comes from the turned frame
      case 90: sx = uy; sy = in.height - 1 - ux; break;
      case 180: sx = in.width - 1 - ux; sy = in.height - 1 - uy; break;
      case 270: sx = in.width - 1 - uy; sy = ux; break;
      default: break;
    }
    return &in.bytes[static_cast<std::size_t>(sy) * in.pitch + sx * 4];
  };
  for (std::uint32_t y = 0; y < s.out_height; ++y)
    for (std::uint32_t x = 0; x < s.out_width; ++x) {
      const std::uint8_t* q = src(x, y);
      int b = q[0], g = q[1], r = q[2];
      o.bytes[static_cast<std::size_t>(y) * o.pitch + x] = clamp_byte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  for (std::uint32_t y = 0; y < s.out_height / 2; ++y)
    for (std::uint32_t x = 0; x < s.out_width / 2; ++x) {
      const std::uint8_t* q = src(x * 2, y * 2);
      int b = q[0], g = q[1], r = q[2];
      auto* c = &o.bytes[static_cast<std::size_t>(s.out_height + y) * o.pitch + x * 2];
      c[0] = clamp_byte(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
      c[1] = clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  return {};
}

FineTimer::FineTimer() {}
FineTimer::~FineTimer() {}

struct CopyTarget::State {};
CopyTarget::CopyTarget() : s_(std::make_unique<State>()) {}
CopyTarget::~CopyTarget() = default;

qm::Result<Pixels> gdi_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                            std::uint32_t out_width, std::uint32_t out_height, std::vector<std::uint8_t> reuse,
                            CopyTarget*) {
  auto& w = world();
  std::unique_lock lk(w.mu);
  if (auto during = w.on_gdi_copy) {
    lk.unlock();
    during();
    lk.lock();
  }
  w.cv.wait(lk, [&] { return !w.gdi_held; });
  ++w.gdi_copies;
  if (w.gdi_failure) return qm::fail(*w.gdi_failure);
  Pixels p;
  p.width = out_width;
  p.height = out_height;
  p.bgra = std::move(reuse);
  p.bgra.assign(static_cast<std::size_t>(out_width) * out_height * 4, 0);
  for (std::uint32_t oy = 0; oy < out_height; ++oy)
    for (std::uint32_t ox = 0; ox < out_width; ++ox) {
      std::int64_t sx = x + static_cast<std::int64_t>(ox) * width / out_width;
      std::int64_t sy = y + static_cast<std::int64_t>(oy) * height / out_height;
      desktop_pixel(w, sx, sy, &p.bgra[(static_cast<std::size_t>(oy) * out_width + ox) * 4]);
    }
  return p;
}

std::vector<WindowId> top_level_windows() {
  std::lock_guard lk(world().mu);
  std::vector<WindowId> ids;
  for (const auto& f : world().windows) ids.push_back(f.id);
  return ids;
}

WindowFacts window_facts(WindowId id) {
  std::lock_guard lk(world().mu);
  for (const auto& f : world().windows)
    if (f.id == id) return f.facts;
  return {};
}

bool window_exists(WindowId id) {
  std::lock_guard lk(world().mu);
  return std::any_of(world().windows.begin(), world().windows.end(), [&](const auto& f) { return f.id == id; });
}

std::uint32_t own_pid() {
  std::lock_guard lk(world().mu);
  return world().own_pid;
}

WindowId foreground_window() {
  std::lock_guard lk(world().mu);
  return world().foreground;
}

WindowId window_above(WindowId id) {
  std::lock_guard lk(world().mu);
  const auto& ws = world().windows;
  for (std::size_t i = 0; i < ws.size(); ++i)
    if (ws[i].id == id) return i == 0 ? 0 : ws[i - 1].id;
  return 0;
}

qm::Result<Pixels> window_picture(WindowId id, const Box& rect, bool copy_from_screen,
                                  const std::vector<Box>& overlays) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  std::uint32_t width = static_cast<std::uint32_t>(rect.right - rect.left);
  std::uint32_t height = static_cast<std::uint32_t>(rect.bottom - rect.top);
  Pixels p;
  p.width = width;
  p.height = height;
  p.bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  auto from_screen = [&](const Box& b) {
    for (std::int32_t yy = b.top; yy < b.bottom; ++yy)
      for (std::int32_t xx = b.left; xx < b.right; ++xx)
        desktop_pixel(w, rect.left + xx, rect.top + yy, &p.bgra[(static_cast<std::size_t>(yy) * width + xx) * 4]);
  };
  if (copy_from_screen) {
    from_screen(Box{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
    return p;
  }
  const standin::FakeWindow* fw = nullptr;
  for (const auto& f : w.windows)
    if (f.id == id) fw = &f;
  if (!fw || fw->print_fails) return qm::fail("PrintWindow failed");
  for (std::uint32_t yy = 0; yy < height && yy < fw->print.height; ++yy)
    for (std::uint32_t xx = 0; xx < width && xx < fw->print.width; ++xx)
      std::copy_n(&fw->print.bgra[(static_cast<std::size_t>(yy) * fw->print.width + xx) * 4], 4,
                  &p.bgra[(static_cast<std::size_t>(yy) * width + xx) * 4]);
  for (const auto& o : overlays) from_screen(o);
  return p;
}

namespace standin {

void reset() {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.displays = {};
  w.cursor.reset();
  w.desk_left = w.desk_top = 0;
  w.desktop = {};
  w.gdi_failure.reset();
  w.gdi_held = false;
  w.gdi_copies = 0;
  w.on_gdi_copy = nullptr;
  w.device_failures = 0;
  w.devices.clear();
  w.removed_adapters.clear();
  w.devices_made = 0;
  w.dup_failure.reset();
  w.rotation_code = 1;
  w.outcomes.clear();
  w.processor = true;
  w.processor_rotation = true;
  w.blit_fails = false;
  w.blits = 0;
  w.windows.clear();
  w.foreground = 0;
  w.own_pid = 4242;
  w.cv.notify_all();
}

void set_displays(DisplayView v) {
  std::lock_guard lk(world().mu);
  world().displays = std::move(v);
}

void set_cursor(std::optional<Point> p) {
  std::lock_guard lk(world().mu);
  world().cursor = p;
}

void set_desktop(std::int32_t left, std::int32_t top, Pixels p) {
  std::lock_guard lk(world().mu);
  world().desk_left = left;
  world().desk_top = top;
  world().desktop = std::move(p);
}

void set_gdi_failure(std::optional<std::string> text) {
  std::lock_guard lk(world().mu);
  world().gdi_failure = std::move(text);
}

void hold_gdi(bool held) {
  {
    std::lock_guard lk(world().mu);
    world().gdi_held = held;
  }
  world().cv.notify_all();
}

std::uint64_t gdi_copies() {
  std::lock_guard lk(world().mu);
  return world().gdi_copies;
}

void on_gdi_copy(std::function<void()> f) {
  std::lock_guard lk(world().mu);
  world().on_gdi_copy = std::move(f);
}

void fail_device_creation(int times, std::string text) {
  std::lock_guard lk(world().mu);
  world().device_failures = times;
  world().device_failure_text = std::move(text);
}

void set_device_removed(std::uint32_t adapter, bool removed) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  std::erase(w.removed_adapters, adapter);
  if (!removed) return;
  w.removed_adapters.push_back(adapter);
  for (auto& wd : w.devices)
    if (auto d = wd.lock(); d && d->adapter == adapter) d->removed = true;
}

std::uint64_t devices_made() {
  std::lock_guard lk(world().mu);
  return world().devices_made;
}

void fail_duplication(std::optional<std::string> text) {
  std::lock_guard lk(world().mu);
  world().dup_failure = std::move(text);
}

void set_rotation_code(std::uint32_t code) {
  std::lock_guard lk(world().mu);
  world().rotation_code = code;
}

void push_outcome(Outcome o) {
  std::lock_guard lk(world().mu);
  world().outcomes.push_back(std::move(o));
}

std::size_t outcomes_left() {
  std::lock_guard lk(world().mu);
  return world().outcomes.size();
}

void set_video_processor(bool present, bool rotation) {
  std::lock_guard lk(world().mu);
  world().processor = present;
  world().processor_rotation = rotation;
}

void fail_blit(bool fail) {
  std::lock_guard lk(world().mu);
  world().blit_fails = fail;
}

std::uint64_t blits() {
  std::lock_guard lk(world().mu);
  return world().blits;
}

void set_windows(std::vector<FakeWindow> top_down) {
  std::lock_guard lk(world().mu);
  world().windows = std::move(top_down);
}

void set_foreground(WindowId id) {
  std::lock_guard lk(world().mu);
  world().foreground = id;
}

bool update_window(WindowId id, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lk(world().mu);
  for (auto& f : world().windows)
    if (f.id == id) {
      change(f);
      return true;
    }
  return false;
}

void set_own_pid(std::uint32_t pid) {
  std::lock_guard lk(world().mu);
  world().own_pid = pid;
}

}  // namespace standin

}  // namespace platform::capture
