#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/log.hpp"
#include "src/capture/loop_impl.hpp"
#include "src/encode/video.hpp"

namespace capture {

namespace pc = platform::capture;
using namespace std::chrono_literals;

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

// ---- making the picture ------------------------------------------------------

qm::Result<void> CaptureLoop::Impl::create_scaler(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow,
                                                 std::uint32_t oh) {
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

CaptureLoop::Impl::Scaled CaptureLoop::Impl::gpu_scale(Nv12Pixels& out, std::uint32_t& ow, std::uint32_t& oh) {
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
bool CaptureLoop::Impl::cpu_scale_picture(BgraPixels& out, std::uint32_t& ow, std::uint32_t& oh) {
  if (cpu_lent) {
    // Sent already and not copied since: a repeat of it.
    cpu = last_bytes;
    cpu_lent = false;
  }
  if (cpu.empty()) return false;
  std::uint32_t w = cpu_w, h = cpu_h;
  if (static_cast<std::size_t>(w) * h * 4 != cpu.size()) {
    if (mc) std::tie(w, h) = upright_size();
    else w = static_cast<std::uint32_t>(std::max(gdi_rect.width, 1)), h = static_cast<std::uint32_t>(std::max(gdi_rect.height, 1));
  }
  std::tie(ow, oh) = video::encode_size(w, h, height_cap);
  if (!mc && ow == w && oh == h && static_cast<std::size_t>(w) * h * 4 == cpu.size()) {
    // A GDI copy of the encode size (a scaled copy is one) goes as it is:
    // hand_over keeps the one copy of it the loop needs.
    out.bytes = std::move(cpu);
    cpu.clear();
    cpu_lent = true;
    return true;
  }
  if (ow == w && oh == h) ++same_size_copies;
  auto t0 = clock.now();
  out.bytes = slot->take_spare();
  video::scale_bgra(cpu, w, h, ow, oh, out.bytes);
  st.scale += clock.now() - t0;
  ++st.scalings;
  return true;
}

}  // namespace capture
