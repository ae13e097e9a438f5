#pragma once
// Where injected input lands in a test: natively the input stand-in's
// recorder; under wine a window of this program over the whole virtual
// screen, in front, which records the messages the system gives it.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "src/input/input.hpp"

#include "tests/support/waits.hpp"
#ifdef _WIN32
#include "tests/support/wine_window.hpp"
#endif

namespace dispatch_test {

using namespace std::chrono_literals;

// What the texts of the channel test should produce: a left click at a
// quarter of the width and half the height, Q pressed and released, "hi".
#ifndef _WIN32

class InputTarget {
 public:
  InputTarget() {
    platform::input::steer_virtual_screen({0, 0, 1920, 1080});
    platform::input::steer_foreground(std::nullopt, u" dispatch test ");
    platform::input::refuse_next(0);
    (void)platform::input::take_sent();
  }
  input::Rect area() const { return {0, 0, 1920, 1080}; }

  bool saw_all() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& s : platform::input::take_sent()) seen_.push_back(s.record);
      if (complete()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string describe() const {
    std::ostringstream o;
    for (auto& r : seen_) o << (r.mouse ? "mouse " : "key ") << r.dx << "," << r.dy << " vk " << r.vk << " scan "
                            << r.scan << " flags " << r.flags << "\n";
    return o.str();
  }

 private:
  bool complete() const {
    namespace pin = platform::input;
    auto [nx, ny] = input::map_pointer(area(), {0, 0, 1920, 1080}, 0.25, 0.5);
    const std::uint32_t abs = pin::MOUSE_MOVE | pin::MOUSE_VIRTUALDESK | pin::MOUSE_ABSOLUTE;
    std::vector<pin::Record> want(6);
    want[0].mouse = want[1].mouse = true;
    want[0].dx = want[1].dx = nx;
    want[0].dy = want[1].dy = ny;
    want[0].flags = abs | pin::MOUSE_LEFTDOWN;
    want[1].flags = abs | pin::MOUSE_LEFTUP;
    want[2].vk = want[3].vk = 'Q';
    want[3].flags = pin::KEY_UP;
    want[4].scan = 'h';
    want[4].flags = pin::KEY_UNICODE;
    want[5].scan = 'i';
    want[5].flags = pin::KEY_UNICODE;
    // In this order, with anything else between them.
    std::size_t i = 0;
    for (auto& r : seen_)
      if (i < want.size() && r == want[i]) ++i;
    return i == want.size();
  }
  std::vector<platform::input::Record> seen_;
};

#else

class InputTarget {
 public:
  input::Rect area() const {
    auto a = win_.area();
    return {a.left, a.top, a.width, a.height};
  }

  bool saw_all() { return test_support::wait_until([this] { return complete(); }, 10s, 10ms); }
  std::string describe() const {
    std::ostringstream o;
    for (auto& s : win_.seen()) o << "msg " << s.msg << " w " << s.w << " at " << s.x << "," << s.y << "\n";
    return o.str();
  }

 private:
  bool complete() const {
    const auto a = area();
    // The click lands at a quarter of the width, half the height (client
    // coordinates of a window that covers the virtual screen; two pixels of
    // rounding either way).
    int want_x = (a.width - 1) / 4, want_y = (a.height - 1) / 2;
    const std::vector<std::pair<UINT, WPARAM>> want = {
        {WM_LBUTTONDOWN, 0}, {WM_LBUTTONUP, 0}, {WM_KEYDOWN, 'Q'}, {WM_KEYUP, 'Q'}, {WM_CHAR, 'h'}, {WM_CHAR, 'i'}};
    // In this order, with anything else between them.
    std::size_t i = 0;
    for (auto& s : win_.seen()) {
      if (i >= want.size() || s.msg != want[i].first) continue;
      if (s.msg == WM_LBUTTONDOWN || s.msg == WM_LBUTTONUP) {
        if (std::abs(s.x - want_x) > 2 || std::abs(s.y - want_y) > 2) continue;
      } else if (s.w != want[i].second) {
        continue;
      }
      ++i;
    }
    return i == want.size();
  }

  wine_window::FrontWindow win_{L"dispatch test"};
};

#endif

}  // namespace dispatch_test
