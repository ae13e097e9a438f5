#include "src/capture/device.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.hpp"

namespace capture {

namespace pc = platform::capture;

namespace {

struct CacheEntry {
  std::shared_ptr<pc::Device> device;
  std::uint64_t serial = 0;
  std::uint32_t adapter = 0;
};

struct DeviceCache {
  std::mutex mu;
  std::vector<CacheEntry> entries;
};

DeviceCache& cache() {
  static DeviceCache c;
  return c;
}

}  // namespace

bool cpu_scale_env() {
  const char* v = std::getenv("QUILLMERE_CPU_SCALE");
  return v && std::strcmp(v, "1") == 0;
}

void forget_device(std::uint32_t adapter) {
  std::vector<CacheEntry> gone;  // released outside the lock
  auto& c = cache();
  std::lock_guard lk(c.mu);
  std::erase_if(c.entries, [&](CacheEntry& e) {
    if (e.adapter != adapter) return false;
    gone.push_back(std::move(e));
    return true;
  });
}

std::size_t cached_devices() {
  std::lock_guard lk(cache().mu);
  return cache().entries.size();
}

qm::Result<MonitorCapture> open_device(const screens::Screen& s) {
  DeviceHandle handle;
  {
    auto& c = cache();
    // Held while a device is made, so one adapter never gets two at once.
    std::lock_guard lk(c.mu);
    auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](auto& e) { return e.adapter == s.adapter; });
    if (it != c.entries.end() && !pc::device_removed(*it->device)) {
      handle = DeviceHandle{it->device, it->serial, it->adapter};
    } else {
      std::erase_if(c.entries, [&](auto& e) { return e.adapter == s.adapter; });
      QM_TRY(auto dev, pc::create_device(s.adapter));
      std::uint64_t serial = DEVICE_SERIAL.fetch_add(1);
      c.entries.push_back(CacheEntry{dev, serial, s.adapter});
      handle = DeviceHandle{dev, serial, s.adapter};
    }
  }
  auto dup = pc::duplicate_output(*handle.device, s.adapter, s.output);
  if (!dup) {
    if (pc::device_removed(*handle.device)) forget_device(s.adapter);
    return std::unexpected(dup.error());
  }
  MonitorCapture mc;
  mc.screen = s;
  mc.device = handle.device;
  mc.duplication = dup->dup;
  mc.handle = handle;
  mc.x = s.x, mc.y = s.y, mc.width = s.width, mc.height = s.height;
  switch (dup->rotation_code) {
    case 2: mc.rotation = 90; break;
    case 3: mc.rotation = 180; break;
    case 4: mc.rotation = 270; break;
    default: mc.rotation = 0; break;
  }
  if (mc.rotation != 0)
    qm::err_line("Quillmere capture: this monitor is turned " + std::to_string(mc.rotation) +
                 " degrees; the picture is stood upright");
  std::uint32_t w = s.width < 1 ? 1 : static_cast<std::uint32_t>(s.width);
  std::uint32_t h = s.height < 1 ? 1 : static_cast<std::uint32_t>(s.height);
  if (mc.rotation == 90 || mc.rotation == 270) std::swap(w, h);
  mc.frame_width = w;
  mc.frame_height = h;
  mc.cpu_scale = cpu_scale_env();
  return mc;
}

void unturn(const std::vector<std::uint8_t>& src, std::uint32_t W, std::uint32_t H, std::uint32_t rotation,
            std::vector<std::uint8_t>& dst) {
  dst.resize(static_cast<std::size_t>(W) * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::size_t d;
      switch (rotation) {
        case 90: d = static_cast<std::size_t>(x) * H + (H - 1 - y); break;
        case 180: d = static_cast<std::size_t>(H - 1 - y) * W + (W - 1 - x); break;
        case 270: d = static_cast<std::size_t>(W - 1 - x) * H + y; break;
        default: d = static_cast<std::size_t>(y) * W + x; break;
      }
      std::memcpy(&dst[d * 4], &src[(static_cast<std::size_t>(y) * W + x) * 4], 4);
    }
}

qm::Result<void> read_staging(MonitorCapture& mc, pc::Texture& tex, std::vector<std::uint8_t>& out) {
  auto desc = pc::describe(tex);
  bool keep = false;
  if (mc.staging) {
    auto sd = pc::describe(*mc.staging);
    keep = sd.width == desc.width && sd.height == desc.height && sd.format == desc.format;
  }
  if (!keep) {
    QM_TRY(auto st, pc::create_texture(*mc.device, desc.width, desc.height, desc.format, true));
    if (!st) return qm::fail("staging texture missing");
    mc.staging = st;
    mc.frame_width = desc.width;
    mc.frame_height = desc.height;
  }
  QM_TRY_VOID(pc::copy_resource(*mc.device, *mc.staging, tex));
  QM_TRY(auto m, pc::map_read(*mc.device, *mc.staging, false));
  std::size_t row = static_cast<std::size_t>(desc.width) * 4;
  out.resize(row * desc.height);
  if (m.data && desc.height != 0)
    for (std::uint32_t y = 0; y < desc.height; ++y) std::memcpy(&out[y * row], m.data + static_cast<std::size_t>(y) * m.row_pitch, row);
  pc::unmap(*mc.device, *mc.staging);
  if (mc.rotation != 0) {
    unturn(out, desc.width, desc.height, mc.rotation, mc.spare);
    std::swap(mc.spare, out);
  }
  if (desc.format != pc::kFormatBgra)
    qm::err_line("Vell capture format is DXGI_FORMAT(" + std::to_string(desc.format) + "); expected BGRA");
  return {};
}

}  // namespace capture
