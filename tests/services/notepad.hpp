#pragma once
// Under wine: Notepad started for a test, its window found through the
// window list, and the program ended with the test.
#include <chrono>
#include <thread>

#include "src/services/winctl/winctl.hpp"
#include "tests/support/wine_window.hpp"

namespace services_test {

struct Notepad : wine_window::Program {
  // Zero when it has not shown one within 30 s.
  winctl::WindowId window() const {
    // Polled by hand: the runtime's wait helpers bring winsock2.h, which
    // cannot follow the windows.h a plain Windows test starts with.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& p : winctl::list_windows())
        if (p.pid == pid()) return p.window;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
};

}  // namespace services_test
