// The screen-capture calls on Windows: DXGI, Direct3D 11 (device, Desktop
// Duplication, textures, the video processor), GDI and the window manager.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <timeapi.h>
#include <d3d11.h>
#include <dwmapi.h>
#include <dxgi1_2.h>

#include <cstdio>
#include <mutex>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/capture.hpp"

namespace platform::capture {

namespace {

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Holds one counted interface pointer.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  explicit Com(T* q) : p(q) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p(o.p) { o.p = nullptr; }
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      release(p);
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Com() { release(p); }
  T** out() {
    release(p);
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

using platform::detail::hr_text;

std::unexpected<qm::Error> hr_fail(const char* what, HRESULT hr) {
  return qm::fail(std::string(what) + ": " + hr_text(hr));
}

std::u16string units(const WCHAR* s, std::size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

BOOL CALLBACK monitor_proc(HMONITOR m, HDC, LPRECT, LPARAM arg) {
  auto* out = reinterpret_cast<std::vector<GdiMonitor>*>(arg);
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  GdiMonitor g;
  if (!GetMonitorInfoW(m, &mi)) {
    g.info_ok = false;
  } else {
    g.device = units(mi.szDevice, 32);
    g.rect = Box{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
  }
  out->push_back(std::move(g));
  return TRUE;
}

}  // namespace

class Device {
 public:
  Com<ID3D11Device> dev;
  Com<ID3D11DeviceContext> ctx;
  Com<ID3D10Multithread> mt;
};

class Texture {
 public:
  Com<ID3D11Texture2D> tex;
};

class Duplication {
 public:
  Com<IDXGIOutputDuplication> dup;
};

class OutputView {
 public:
  std::shared_ptr<Texture> target;
  Com<ID3D11VideoProcessorOutputView> view;
};

class VideoProcessor {
 public:
  std::shared_ptr<Texture> input;
  Com<ID3D11VideoDevice> vdev;
  Com<ID3D11VideoContext> vctx;
  Com<ID3D11VideoProcessorEnumerator> en;
  Com<ID3D11VideoProcessor> proc;
  Com<ID3D11VideoProcessorInputView> in_view;
};

namespace {
// One DXGI factory for the process, made again once it no longer describes
// the adapters (IsCurrent). Making one costs 200-500 ms under Wine, and the
// monitor list and the device retries ask for one every second.
HRESULT shared_factory(Com<IDXGIFactory1>& out) {
  static std::mutex mu;
  static IDXGIFactory1* kept = nullptr;  // never released: it lives as long as the process
  std::lock_guard lk(mu);
  if (kept && !kept->IsCurrent()) release(kept);
  if (!kept) {
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&kept));
    if (FAILED(hr)) {
      kept = nullptr;
      return hr;
    }
    if (!kept) return E_POINTER;
  }
  kept->AddRef();
  out = Com<IDXGIFactory1>(kept);
  return S_OK;
}
}  // namespace

DisplayView read_displays() {
  DisplayView v;
  EnumDisplayMonitors(nullptr, nullptr, monitor_proc, reinterpret_cast<LPARAM>(&v.monitors));
  Com<IDXGIFactory1> f;
  if (FAILED(shared_factory(f)) || !f) {
    v.factory_ok = false;
    return v;
  }
  for (UINT a = 0; a < 8; ++a) {
    Com<IDXGIAdapter1> ad;
    if (FAILED(f->EnumAdapters1(a, ad.out())) || !ad) break;
    AdapterDesc d;
    DXGI_ADAPTER_DESC1 ds{};
    if (FAILED(ad->GetDesc1(&ds))) {
      d.desc_ok = false;
    } else {
      d.software = (ds.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    }
    if (!d.software) {
      for (UINT o = 0; o < 8; ++o) {
        Com<IDXGIOutput> out;
        if (FAILED(ad->EnumOutputs(o, out.out())) || !out) break;
        OutputDesc od;
        DXGI_OUTPUT_DESC os{};
        if (FAILED(out->GetDesc(&os))) {
          od.desc_ok = false;
        } else {
          od.device = units(os.DeviceName, 32);
          od.rect = Box{os.DesktopCoordinates.left, os.DesktopCoordinates.top, os.DesktopCoordinates.right,
                        os.DesktopCoordinates.bottom};
          od.attached = os.AttachedToDesktop != FALSE;
        }
        d.outputs.push_back(std::move(od));
      }
    }
    v.adapters.push_back(std::move(d));
  }
  return v;
}

FineTimer::FineTimer() : held_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
FineTimer::~FineTimer() {
  if (held_) timeEndPeriod(1);
}

std::optional<Point> cursor_pos() {
  POINT p;
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

namespace {
qm::Result<Com<IDXGIAdapter1>> adapter_at(std::uint32_t index) {
  Com<IDXGIFactory1> f;
  HRESULT hr = shared_factory(f);
  if (FAILED(hr)) return hr_fail("CreateDXGIFactory1", hr);
  if (!f) return qm::fail("DXGI factory missing");
  Com<IDXGIAdapter1> ad;
  hr = f->EnumAdapters1(index, ad.out());
  if (FAILED(hr)) return hr_fail("EnumAdapters1", hr);
  if (!ad) return qm::fail("DXGI adapter missing");
  return ad;
}
}  // namespace

qm::Result<std::shared_ptr<Device>> create_device(std::uint32_t adapter) {
  QM_TRY(auto ad, adapter_at(adapter));
  Com<IDXGIAdapter> base;
  HRESULT hr = ad->QueryInterface(__uuidof(IDXGIAdapter), reinterpret_cast<void**>(base.out()));
  if (FAILED(hr) || !base) return hr_fail("IDXGIAdapter", hr);
  auto d = std::make_shared<Device>();
  hr = D3D11CreateDevice(base.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                         D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                         D3D11_SDK_VERSION, d->dev.out(), nullptr, d->ctx.out());
  if (FAILED(hr))
    hr = D3D11CreateDevice(base.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                           D3D11_SDK_VERSION, d->dev.out(), nullptr, d->ctx.out());
  if (FAILED(hr)) return hr_fail("D3D11CreateDevice", hr);
  if (!d->dev) return qm::fail("D3D11 device missing");
  if (!d->ctx) return qm::fail("D3D11 context missing");
  if (SUCCEEDED(d->ctx->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(d->mt.out()))) && d->mt)
    d->mt->SetMultithreadProtected(TRUE);
  return d;
}

bool device_removed(Device& d) { return FAILED(d.dev->GetDeviceRemovedReason()); }

qm::Result<Duplicated> duplicate_output(Device& d, std::uint32_t adapter, std::uint32_t output) {
  QM_TRY(auto ad, adapter_at(adapter));
  Com<IDXGIOutput> out;
  HRESULT hr = ad->EnumOutputs(output, out.out());
  if (FAILED(hr)) return hr_fail("EnumOutputs", hr);
  if (!out) return qm::fail("DXGI output missing");
  Com<IDXGIOutput1> out1;
  hr = out->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(out1.out()));
  if (FAILED(hr) || !out1) return hr_fail("IDXGIOutput1", hr);
  auto dup = std::make_shared<Duplication>();
  hr = out1->DuplicateOutput(d.dev.p, dup->dup.out());
  if (FAILED(hr)) return hr_fail("DuplicateOutput", hr);
  if (!dup->dup) return qm::fail("output duplication missing");
  DXGI_OUTDUPL_DESC desc{};
  dup->dup->GetDesc(&desc);
  return Duplicated{dup, static_cast<std::uint32_t>(desc.Rotation)};
}

Acquired acquire_frame(Duplication& dup, std::uint32_t timeout_ms) {
  Acquired a;
  DXGI_OUTDUPL_FRAME_INFO info{};
  Com<IDXGIResource> res;
  HRESULT hr = dup.dup->AcquireNextFrame(timeout_ms, &info, res.out());
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
    a.status = Acquire::timeout;
    return a;
  }
  if (FAILED(hr)) {
    bool lost = hr == DXGI_ERROR_INVALID_CALL || hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
                hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_SESSION_DISCONNECTED ||
                hr == DXGI_ERROR_ACCESS_DENIED;
    a.status = lost ? Acquire::access_lost : Acquire::failed;
    a.error = CallError{static_cast<std::int32_t>(hr), hr_text(hr)};
    return a;
  }
  a.status = Acquire::frame;
  a.info.last_mouse_update = info.LastMouseUpdateTime.QuadPart;
  a.info.accumulated = info.AccumulatedFrames;
  a.info.protected_masked = info.ProtectedContentMaskedOut != FALSE;
  a.info.pointer_x = info.PointerPosition.Position.x;
  a.info.pointer_y = info.PointerPosition.Position.y;
  a.info.pointer_visible = info.PointerPosition.Visible != FALSE;
  if (res) {
    a.resource_came = true;
    auto t = std::make_shared<Texture>();
    hr = res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(t->tex.out()));
    if (SUCCEEDED(hr) && t->tex) {
      a.texture = t;
    } else {
      a.error = CallError{static_cast<std::int32_t>(hr), "desktop texture: " + hr_text(hr)};
    }
  }
  return a;
}

qm::Result<void> release_frame(Duplication& dup) {
  HRESULT hr = dup.dup->ReleaseFrame();
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  return {};
}

TextureDesc describe(Texture& t) {
  D3D11_TEXTURE2D_DESC d{};
  t.tex->GetDesc(&d);
  return {d.Width, d.Height, static_cast<std::uint32_t>(d.Format)};
}

qm::Result<std::shared_ptr<Texture>> create_texture(Device& dev, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t format, bool staging) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = static_cast<DXGI_FORMAT>(format);
  d.SampleDesc.Count = 1;
  if (staging) {
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  } else {
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = format == kFormatBgra ? (D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE)
                                        : D3D11_BIND_RENDER_TARGET;
  }
  auto t = std::make_shared<Texture>();
  HRESULT hr = dev.dev->CreateTexture2D(&d, nullptr, t->tex.out());
  if (FAILED(hr)) return hr_fail("CreateTexture2D", hr);
  if (!t->tex) return qm::fail("texture missing");
  return t;
}

qm::Result<void> copy_resource(Device& d, Texture& dst, Texture& src) {
  d.ctx->CopyResource(dst.tex.p, src.tex.p);
  return {};
}

void flush(Device& d) { d.ctx->Flush(); }

qm::Result<Mapped> map_read(Device& d, Texture& t, bool do_not_wait) {
  D3D11_MAPPED_SUBRESOURCE m{};
  HRESULT hr = d.ctx->Map(t.tex.p, 0, D3D11_MAP_READ, do_not_wait ? D3D11_MAP_FLAG_DO_NOT_WAIT : 0, &m);
  if (do_not_wait && hr == DXGI_ERROR_WAS_STILL_DRAWING) return Mapped{nullptr, 0, true};
  if (FAILED(hr)) return hr_fail("Map", hr);
  return Mapped{static_cast<const std::uint8_t*>(m.pData), m.RowPitch, false};
}

void unmap(Device& d, Texture& t) { d.ctx->Unmap(t.tex.p, 0); }

bool lock_device(Device& d) {
  if (!d.mt) return false;
  d.mt->Enter();
  return true;
}
void unlock_device(Device& d) {
  if (d.mt) d.mt->Leave();
}

void* native_device(Device& d) { return d.dev.p; }
void* native_texture(Texture& t) { return t.tex.p; }

qm::Result<std::shared_ptr<VideoProcessor>> create_processor(Device& d, const std::shared_ptr<Texture>& input,
                                                             const ProcessorSetup& s) {
  auto p = std::make_shared<VideoProcessor>();
  p->input = input;
  HRESULT hr = d.dev->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(p->vdev.out()));
  if (FAILED(hr) || !p->vdev) return hr_fail("ID3D11VideoDevice", hr);
  hr = d.ctx->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(p->vctx.out()));
  if (FAILED(hr) || !p->vctx) return hr_fail("ID3D11VideoContext", hr);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{};
  cd.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  cd.InputFrameRate = {60, 1};
  cd.InputWidth = s.in_width;
  cd.InputHeight = s.in_height;
  cd.OutputFrameRate = {60, 1};
  cd.OutputWidth = s.out_width;
  cd.OutputHeight = s.out_height;
  cd.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  hr = p->vdev->CreateVideoProcessorEnumerator(&cd, p->en.out());
  if (FAILED(hr) || !p->en) return hr_fail("CreateVideoProcessorEnumerator", hr);
  D3D11_VIDEO_PROCESSOR_ROTATION rot = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
  if (s.rotation == 90) rot = D3D11_VIDEO_PROCESSOR_ROTATION_90;
  if (s.rotation == 180) rot = D3D11_VIDEO_PROCESSOR_ROTATION_180;
  if (s.rotation == 270) rot = D3D11_VIDEO_PROCESSOR_ROTATION_270;
  if (rot != D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY) {
    D3D11_VIDEO_PROCESSOR_CAPS caps{};
    hr = p->en->GetVideoProcessorCaps(&caps);
    if (FAILED(hr)) return hr_fail("GetVideoProcessorCaps", hr);
    if (!(caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION))
      return qm::fail("the graphics card cannot turn the picture");
  }
  hr = p->vdev->CreateVideoProcessor(p->en.p, 0, p->proc.out());
  if (FAILED(hr) || !p->proc) return hr_fail("CreateVideoProcessor", hr);
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC iv{};
  iv.FourCC = 0;
  iv.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  iv.Texture2D.MipSlice = 0;
  iv.Texture2D.ArraySlice = 0;
  hr = p->vdev->CreateVideoProcessorInputView(input->tex.p, p->en.p, &iv, p->in_view.out());
  if (FAILED(hr)) return hr_fail("CreateVideoProcessorInputView", hr);
  if (!p->in_view) return qm::fail("video input view missing");
  auto* vc = p->vctx.p;
  vc->VideoProcessorSetStreamFrameFormat(p->proc.p, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  RECT src{0, 0, static_cast<LONG>(s.in_width), static_cast<LONG>(s.in_height)};
  RECT dst{0, 0, static_cast<LONG>(s.out_width), static_cast<LONG>(s.out_height)};
  vc->VideoProcessorSetStreamSourceRect(p->proc.p, 0, TRUE, &src);
  vc->VideoProcessorSetStreamDestRect(p->proc.p, 0, TRUE, &dst);
  vc->VideoProcessorSetOutputTargetRect(p->proc.p, TRUE, &dst);
  vc->VideoProcessorSetStreamAutoProcessingMode(p->proc.p, 0, FALSE);
  if (rot != D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY) vc->VideoProcessorSetStreamRotation(p->proc.p, 0, TRUE, rot);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE in_cs{};  // RGB full range, BT.601
  vc->VideoProcessorSetStreamColorSpace(p->proc.p, 0, &in_cs);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE out_cs{};
  out_cs.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;  // 0x10: studio range, BT.601
  vc->VideoProcessorSetOutputColorSpace(p->proc.p, &out_cs);
  return p;
}

qm::Result<std::shared_ptr<OutputView>> create_output_view(VideoProcessor& p, const std::shared_ptr<Texture>& target) {
  auto v = std::make_shared<OutputView>();
  v->target = target;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC od{};
  od.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  od.Texture2D.MipSlice = 0;
  HRESULT hr = p.vdev->CreateVideoProcessorOutputView(target->tex.p, p.en.p, &od, v->view.out());
  if (FAILED(hr)) return hr_fail("CreateVideoProcessorOutputView", hr);
  if (!v->view) return qm::fail("video output view missing");
  return v;
}

qm::Result<void> blit(VideoProcessor& p, OutputView& out) {
  D3D11_VIDEO_PROCESSOR_STREAM st{};
  st.Enable = TRUE;
  st.OutputIndex = 0;
  st.InputFrameOrField = 0;
  st.pInputSurface = p.in_view.p;
  HRESULT hr = p.vctx->VideoProcessorBlt(p.proc.p, out.view.p, 0, 1, &st);
  if (FAILED(hr)) return hr_fail("VideoProcessorBlt", hr);
  return {};
}

// A memory context with a top-down 32-bit DIB section selected, kept
// between copies. Under Wine making the bitmap and reading it back with
// GetDIBits cost a third of a copy; the section's bits are the picture as
// soon as GDI has flushed.
struct CopyTarget::State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { drop(); }

  // The context for a picture of w x h, or nullptr.
  HDC prepare(HDC screen, std::uint32_t w, std::uint32_t h) {
    if (mem_ && w == w_ && h == h_) return mem_;
    drop();
    mem_ = CreateCompatibleDC(screen);
    if (!mem_) return nullptr;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = static_cast<LONG>(w);
    bi.bmiHeader.biHeight = -static_cast<LONG>(h);
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bmp_ = CreateDIBSection(mem_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bmp_ || !bits) {
      drop();
      return nullptr;
    }
    old_ = SelectObject(mem_, bmp_);
    bits_ = static_cast<const std::uint8_t*>(bits);
    w_ = w;
    h_ = h;
    return mem_;
  }
  const std::uint8_t* bits() const { return bits_; }
  void drop() {
    if (mem_ && old_) SelectObject(mem_, old_);
    if (bmp_) DeleteObject(bmp_);
    if (mem_) DeleteDC(mem_);
    mem_ = nullptr;
    bmp_ = nullptr;
    old_ = nullptr;
    bits_ = nullptr;
    w_ = h_ = 0;
  }

 private:
  HDC mem_ = nullptr;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ old_ = nullptr;
  const std::uint8_t* bits_ = nullptr;
  std::uint32_t w_ = 0, h_ = 0;
};

CopyTarget::CopyTarget() : s_(std::make_unique<State>()) {}
CopyTarget::~CopyTarget() = default;

qm::Result<Pixels> gdi_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                            std::uint32_t out_width, std::uint32_t out_height, std::vector<std::uint8_t> reuse,
                            CopyTarget* keep) {
  // The caller's, kept for its next copy; or one for this copy alone. Not
  // one per thread: sections kept per thread were found left behind by
  // capture threads that had ended, a screen's worth of memory each.
  std::optional<CopyTarget> own;
  if (!keep) keep = &own.emplace();
  CopyTarget::State& target = keep->state();
  HDC screen = GetDC(nullptr);
  if (!screen) return qm::fail("no screen");
  HDC mem = target.prepare(screen, out_width, out_height);
  bool copied = false;
  if (mem) {
    if (static_cast<std::uint32_t>(width) == out_width && static_cast<std::uint32_t>(height) == out_height) {
      copied = BitBlt(mem, 0, 0, width, height, screen, x, y, SRCCOPY) != FALSE;
    } else {
      SetStretchBltMode(mem, HALFTONE);
      SetBrushOrgEx(mem, 0, 0, nullptr);
      copied = StretchBlt(mem, 0, 0, static_cast<int>(out_width), static_cast<int>(out_height), screen, x, y, width,
                          height, SRCCOPY) != FALSE;
    }
    // The section's bits are read directly: let GDI finish the batch first.
    if (copied) GdiFlush();
  }
  ReleaseDC(nullptr, screen);
  if (!copied) {
    // A failed copy may leave the context unusable (a display change).
    target.drop();
    return qm::fail("the screen did not answer");
  }
  Pixels p;
  p.width = out_width;
  p.height = out_height;
  const std::size_t n = static_cast<std::size_t>(out_width) * out_height * 4;
  p.bgra = std::move(reuse);
  p.bgra.assign(target.bits(), target.bits() + n);
  return p;
}

std::vector<WindowId> top_level_windows() {
  std::vector<WindowId> ids;
  EnumWindows(
      [](HWND h, LPARAM arg) -> BOOL {
        reinterpret_cast<std::vector<WindowId>*>(arg)->push_back(reinterpret_cast<WindowId>(h));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ids));
  return ids;
}

namespace {
HWND hwnd(WindowId w) { return reinterpret_cast<HWND>(w); }
std::optional<Box> rect_of(HWND h) {
  RECT r;
  if (!GetWindowRect(h, &r)) return std::nullopt;
  return Box{r.left, r.top, r.right, r.bottom};
}
std::optional<bool> cloaked(HWND h) {
  DWORD c = 0;
  if (FAILED(DwmGetWindowAttribute(h, DWMWA_CLOAKED, &c, sizeof c))) return std::nullopt;
  return c != 0;
}
}  // namespace

WindowFacts window_facts(WindowId w) {
  HWND h = hwnd(w);
  WindowFacts f;
  f.visible = IsWindowVisible(h) != FALSE;
  f.shell = h == GetShellWindow();
  f.ex_style = static_cast<std::uint64_t>(GetWindowLongPtrW(h, GWL_EXSTYLE));
  f.has_owner = GetWindow(h, GW_OWNER) != nullptr;
  f.cloaked = cloaked(h);
  f.rect = rect_of(h);
  wchar_t title[81] = {};
  // GetWindowTextW asks a window of this process by message, and waits for
  // ever on a thread that pumps none (an I/O thread, a sleeping one); the
  // stored caption needs no answer from anyone.
  int n = InternalGetWindowText(h, title, 81);
  if (n > 0) f.title = units(title, static_cast<std::size_t>(n));
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  f.pid = pid;
  f.minimized = IsIconic(h) != FALSE;
  return f;
}

bool window_exists(WindowId w) { return IsWindow(hwnd(w)) != FALSE; }
std::uint32_t own_pid() { return GetCurrentProcessId(); }
WindowId foreground_window() { return reinterpret_cast<WindowId>(GetForegroundWindow()); }
WindowId window_above(WindowId w) { return reinterpret_cast<WindowId>(GetWindow(hwnd(w), GW_HWNDPREV)); }

qm::Result<Pixels> window_picture(WindowId w, const Box& rect, bool copy_from_screen,
                                  const std::vector<Box>& overlays) {
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  HDC screen = GetDC(nullptr);
  if (!screen) return qm::fail("no screen");
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = mem ? CreateCompatibleBitmap(screen, width, height) : nullptr;
  HGDIOBJ old = (mem && bmp) ? SelectObject(mem, bmp) : nullptr;
  bool ok = false;
  Pixels p;
  p.width = static_cast<std::uint32_t>(width);
  p.height = static_cast<std::uint32_t>(height);
  p.bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  int rows = 0;
  if (old) {
    if (copy_from_screen) {
      ok = BitBlt(mem, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT) != FALSE;
    } else {
      ok = PrintWindow(hwnd(w), mem, 2 /* PW_RENDERFULLCONTENT */) != FALSE;
      if (ok)
        for (const auto& o : overlays)
          BitBlt(mem, o.left, o.top, o.right - o.left, o.bottom - o.top, screen, rect.left + o.left, rect.top + o.top,
                 SRCCOPY | CAPTUREBLT);
    }
    SelectObject(mem, old);
    old = nullptr;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    rows = GetDIBits(mem, bmp, 0, static_cast<UINT>(height), p.bgra.data(), &bi, DIB_RGB_COLORS);
  }
  if (bmp) DeleteObject(bmp);
  if (mem) DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!ok || rows == 0) return qm::fail("the window did not print");
  return p;
}

}  // namespace platform::capture
