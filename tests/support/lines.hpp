#pragma once
// Lines written to one stream, waitable.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class Lines {
 public:
  void add(std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(std::string_view part) const { return count(part) > 0; }
  std::size_t count(std::string_view part) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool wait_for(std::string_view part, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (auto& l : lines_) c += l.find(part) != std::string::npos;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
