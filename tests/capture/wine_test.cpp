// Against the real Windows calls (run under Wine with an X display): a known
// picture drawn in a window is what the capture loop hands over.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "src/capture/device.hpp"
#include "src/capture/loop.hpp"
#include "src/capture/screens.hpp"

using namespace capture;
using namespace std::chrono_literals;

namespace {

COLORREF g_colour = RGB(200, 30, 40);

LRESULT CALLBACK paint_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_ERASEBKGND) return 1;  // painted whole below, never black in between
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH b = CreateSolidBrush(g_colour);
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

struct Window {
  HWND h = nullptr;
  Window(int x, int y, int w, int hgt) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paint_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillmereCaptureProbe";
    RegisterClassW(&wc);
    h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE, x, y, w, hgt, nullptr,
                        nullptr, wc.hInstance, nullptr);
    UpdateWindow(h);
    for (int i = 0; i < 20; ++i) {
      pump();
      Sleep(10);
    }
  }
  void recolour(COLORREF c) {
    g_colour = c;
    InvalidateRect(h, nullptr, FALSE);
    UpdateWindow(h);
    pump();
  }
  ~Window() {
    if (h) DestroyWindow(h);
  }
};

struct Taken {
  std::vector<Picture> pictures;
  std::size_t fresh() const {
    std::size_t n = 0;
    for (const auto& p : pictures) n += p.fresh;
    return n;
  }
};

// Runs the loop on the machine's clock, playing the encode thread.
void run_for(CaptureLoop& loop, Taken& t, Nanos d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    loop.pass();
    pump();
    if (auto p = loop.picture_slot()->take()) {
      EncodeResult r;
      r.ok = true;
      r.size = 1000;
      r.width = p->width, r.height = p->height, r.fps = p->fps;
      r.keyframe = p->keyframe;
      r.opened = t.pictures.empty();
      r.level = p->level;
      t.pictures.push_back(std::move(*p));
      loop.results()->push(r);
    }
  }
}

std::array<int, 3> pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const auto& b = std::get<BgraPixels>(p.pixels).bytes;
  std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {b[i], b[i + 1], b[i + 2]};
}

}  // namespace

TEST(WineCapture, MonitorListAndTheDuplicationFallback) {
  auto list = screens::list();
  ASSERT_FALSE(list.empty());
  EXPECT_GT(list[0].width, 0);
  // Wine opens the device but cannot duplicate the output.
  if (!list[0].no_output) {
    auto mc = open_device(list[0]);
    if (!mc) SUCCEED() << "duplication refused: " << mc.error().text;
  }
}

// The device and texture calls run for real; Wine has no video processor,
// so the scaler's creation fails and the loop would scale on the CPU.
TEST(WineCapture, DeviceTexturesAndTheMissingVideoProcessor) {
  auto dev = platform::capture::create_device(0);
  ASSERT_TRUE(dev) << dev.error().text;
  auto held = platform::capture::create_texture(**dev, 64, 32, platform::capture::kFormatBgra, false);
  ASSERT_TRUE(held) << held.error().text;
  auto staging = platform::capture::create_texture(**dev, 64, 32, platform::capture::kFormatBgra, true);
  ASSERT_TRUE(staging) << staging.error().text;
  ASSERT_TRUE(platform::capture::copy_resource(**dev, **staging, **held));
  auto m = platform::capture::map_read(**dev, **staging, false);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_GE(m->row_pitch, 64u * 4);
  platform::capture::unmap(**dev, **staging);
  auto proc = platform::capture::create_processor(**dev, *held, {64, 32, 64, 32, 0});
  EXPECT_FALSE(proc);
  if (!proc) std::printf("video processor: %s\n", proc.error().text.c_str());
}

TEST(WineCapture, KnownPictureAndChangeDetection) {
  auto list = screens::list();
  ASSERT_FALSE(list.empty());
  const auto& s = list[0];
  Window w(s.x + 100, s.y + 100, 600, 400);

  CaptureArgs a;
  a.frame_slot = std::make_shared<FrameSlot>();
  a.rect = std::make_shared<StreamRect>();
  a.keyframe = std::make_shared<KeyframeFlag>(false);
  a.stop = std::make_shared<StopFlag>(false);
  a.status = std::make_shared<ScreenStatus>();
  a.view = std::make_shared<ViewSettings>();
  a.picture = std::make_shared<PicStatus>();
  a.cursor = std::make_shared<CursorState>();
  a.notice = std::make_shared<FrameNotice>();
  a.activity = std::make_shared<ScreenActivity>();
  a.main = false;
  LoopOptions o;
  o.encode_thread = false;
  CaptureLoop loop(a, o);
  ASSERT_TRUE(loop.start());
  Taken t;
  run_for(loop, t, 1500ms);
  ASSERT_FALSE(t.pictures.empty());
  EXPECT_FALSE(loop.has_device());  // E_NOTIMPL: copies by GDI
  EXPECT_TRUE(loop.gdi_only());
  const auto& p = t.pictures.back();
  auto sx = [&](int x) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(x) * p.width / s.width); };
  auto sy = [&](int y) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(y) * p.height / s.height); };
  EXPECT_EQ(pixel(p, sx(400), sy(300)), (std::array<int, 3>{40, 30, 200}));

  // A still screen gives no fresh picture; a changed one does.
  auto fresh = t.fresh();
  run_for(loop, t, 700ms);
  EXPECT_EQ(t.fresh(), fresh);
  w.recolour(RGB(20, 180, 60));
  run_for(loop, t, 700ms);
  EXPECT_GT(t.fresh(), fresh);
  EXPECT_EQ(pixel(t.pictures.back(), sx(400), sy(300)), (std::array<int, 3>{60, 180, 20}));
}
