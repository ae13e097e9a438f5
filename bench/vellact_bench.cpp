// Agent pictures of a 1920x1080 screen, ms per call: the screen picture the
// door sends (grab, both cursor painters, JPEG of the whole screen), a whole
// snapshot at the default width, an unchanged snapshot, and one after a
// change in a corner. The grab is the real GDI copy on Windows, the
// stand-in's elsewhere; the JPEG is WIC on Windows, libjpeg-turbo elsewhere.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/capture.hpp"
#include "src/capture/gdi.hpp"
#include "src/capture/screens.hpp"
#include "src/agent/pictures.hpp"

namespace {

double per_call_ms(int n, const std::function<void()>& f) {
  f();  // warm
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main() {
#ifndef _WIN32
  const std::uint32_t W = 1920, H = 1080;
  namespace pc = platform::capture;
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, 1920, 1080}}}, false, {}});
  pc::Pixels desk{W, H, std::vector<std::uint8_t>(std::size_t(W) * H * 4)};
  for (std::size_t i = 0; i < desk.bgra.size(); ++i) desk.bgra[i] = static_cast<std::uint8_t>((i / 4) % 251);
  pc::standin::set_desktop(0, 0, desk);
#endif
  bool ok = true;
  double picture = per_call_ms(10, [&] {
    auto g = snapopt::grab_screen();
    if (!g) {
      ok = false;
      return;
    }
    snapopt::draw_person_cursor(g->bgra, g->width, g->height);
    snapopt::draw_agent_cursors(g->bgra, g->width, g->height);
    auto j = snapopt::encode_jpeg(g->bgra, g->width, g->height, 40);
    ok = ok && j.has_value();
  });
  snapopt::SnapOptions whole;
  double snap = per_call_ms(10, [&] {
    auto r = snapopt::snapshot(whole);
    ok = ok && r.has_value();
  });
  auto first = snapopt::snapshot(whole);
  std::string tok = first && std::holds_alternative<snapopt::Picture>(*first) ? std::get<snapopt::Picture>(*first).token : "";
  snapopt::SnapOptions since = whole;
  since.since = tok;
  double same = per_call_ms(10, [&] {
    auto r = snapopt::snapshot(since);
    if (r && std::holds_alternative<snapopt::Unchanged>(*r)) since.since = std::get<snapopt::Unchanged>(*r).token;
    ok = ok && r.has_value();
  });
  double list = per_call_ms(10, [] { (void)screens::list(); });
  double copy = per_call_ms(10, [] { (void)capture::gdi_copy({0, 0, 1920, 1080}); });
  std::printf("the monitor list: %.1f ms per call; a GDI copy of the screen: %.1f ms per call\n", list, copy);
  std::printf("1920x1080 screen picture (grab, cursors, JPEG q40): %.1f ms per call\n", picture);
  std::printf("1920x1080 snapshot, whole picture at w 640: %.1f ms per call\n", snap);
  std::printf("1920x1080 snapshot, unchanged screen: %.1f ms per call\n", same);
  if (!ok) std::printf("some calls failed\n");
  return ok ? 0 : 1;
}
