// The Linux build has no Windows desktop to serve, so the program gives its
// stand-ins one. The screen: a single 1280x720 monitor (GDI only, as under wine) in
// a known colour, with a band along the bottom that changes every frame so
// the picture keeps moving. What viewers send through the input stand-in
// shows on it: a white square where the pointer is, one white cell a left
// click along the top, one white cell a typed character below them. A
// browser on this build thus sees its own input come back in the video.
// The user's folders: a Documents folder holding one file of known text
// (DOCUMENT_LINE again and again), for downloads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/user_files.hpp"

namespace {

namespace pc = platform::capture;
namespace pin = platform::input;
namespace uf = platform::user_files;

constexpr std::u16string_view DOCUMENTS = u"C:\\Users\\viewer\\Documents";
constexpr std::string_view DOCUMENT_LINE = "Quillmere sends this file to viewers in pieces.\n";
constexpr int DOCUMENT_LINES = 2000;

constexpr int W = 1280, H = 720;
constexpr int BAND = 64;        // the moving band's height
constexpr int CELL = 32, STEP = 48, MAX_CELLS = 24;
constexpr int CLICK_ROW = 32, TEXT_ROW = 96;
constexpr int POINTER = 24;

struct Seen {
  int x = -1, y = -1;  // the pointer, in screen pixels
  int clicks = 0;
  int chars = 0;
};

void fill(pc::Pixels& p, int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (int y = std::max(y0, 0); y < std::min(y0 + h, H); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + w, W); ++x) {
      auto* q = &p.bgra[(std::size_t(y) * W + x) * 4];
      q[0] = b, q[1] = g, q[2] = r, q[3] = 255;
    }
}

#if defined(QM_TEST_HOOKS)
void take_input(Seen& s) {
  for (const auto& sent : pin::take_sent()) {
    const auto& r = sent.record;
    if (r.mouse) {
      if ((r.flags & pin::MOUSE_MOVE) && (r.flags & pin::MOUSE_ABSOLUTE)) {
        s.x = int(std::int64_t(r.dx) * (W - 1) / 65535);
        s.y = int(std::int64_t(r.dy) * (H - 1) / 65535);
      }
      if (r.flags & pin::MOUSE_LEFTDOWN) ++s.clicks;
    } else if ((r.flags & pin::KEY_UNICODE) && !(r.flags & pin::KEY_UP)) {
      ++s.chars;
    }
  }
}
#else
void take_input(Seen&) {}
#endif

pc::Pixels paint(const Seen& s, std::uint32_t frame) {
  pc::Pixels p;
  p.width = W;
  p.height = H;
  p.bgra.resize(std::size_t{W} * H * 4);
  fill(p, 0, 0, W, H - BAND, 200, 30, 160);
  std::uint32_t seed = 2654435761u * (frame + 1);
  for (int y = H - BAND; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      seed = seed * 1664525u + 1013904223u;
      auto* q = &p.bgra[(std::size_t(y) * W + x) * 4];
      q[0] = std::uint8_t(seed >> 24), q[1] = std::uint8_t(seed >> 16), q[2] = std::uint8_t(seed >> 8), q[3] = 255;
    }
  for (int i = 0; i < std::min(s.clicks, MAX_CELLS); ++i) fill(p, CELL + i * STEP, CLICK_ROW, CELL, CELL, 255, 255, 255);
  for (int i = 0; i < std::min(s.chars, MAX_CELLS); ++i) fill(p, CELL + i * STEP, TEXT_ROW, CELL, CELL, 255, 255, 255);
  if (s.x >= 0) fill(p, s.x - POINTER / 2, s.y - POINTER / 2, POINTER, POINTER, 255, 255, 255);
  return p;
}

}  // namespace

void start_standins() {
  std::string doc;
  for (int i = 0; i < DOCUMENT_LINES; ++i) doc += DOCUMENT_LINE;
  const std::u16string folder(DOCUMENTS);
  uf::standin::set_known(uf::Known::documents, folder);
  uf::standin::add_folder(folder);
  uf::standin::add_file(folder + u"\\e2e-download.txt", qm::Bytes(doc.begin(), doc.end()));

  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, W, H}}}, false, {}});
#if defined(QM_TEST_HOOKS)
  pin::steer_virtual_screen({0, 0, W, H});
#endif
  pc::standin::set_desktop(0, 0, paint({}, 0));
  // The painter is stopped and joined when the process exits, before the
  // stand-in screen it draws on (made earlier) is destroyed.
  struct Painter {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Painter() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  static Painter painter;
  painter.thread = std::thread([] {
    Seen seen;
    for (std::uint32_t frame = 1; !painter.stop; ++frame) {
      take_input(seen);
      if (seen.x >= 0) pc::standin::set_cursor(pc::Point{seen.x, seen.y});
      pc::standin::set_desktop(0, 0, paint(seen, frame));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
}
