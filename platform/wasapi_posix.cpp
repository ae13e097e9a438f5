#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/wasapi.hpp"

namespace platform::wasapi {
namespace {
std::mutex g_mu;
std::optional<std::deque<ScriptedOpen>> g_script;
int g_opens = 0;

// Without a script: a 440 Hz tone at the pace of the clock.
class Tone final : public Loopback {
 public:
  qm::Result<Buffer> get_buffer() override {
    const auto now = std::chrono::steady_clock::now();
    const auto due = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count() * 48 / 1000);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(due - done_, 4800));
    samples_.resize(std::size_t{n} * 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(done_ + i) / 48000.0f);
      samples_[2 * i] = samples_[2 * i + 1] = v;
    }
    return Buffer{reinterpret_cast<const std::uint8_t*>(samples_.data()), n, false};
  }
  qm::Result<void> release_buffer(std::uint32_t frames) override {
    done_ += frames;
    return qm::ok();
  }
  void stop() override {}

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t done_ = 0;
  std::vector<float> samples_;
};

class Scripted final : public Loopback {
 public:
  explicit Scripted(std::vector<ScriptedBuffer> b) : buffers_(b.begin(), b.end()) {}
  qm::Result<Buffer> get_buffer() override {
    if (buffers_.empty()) return Buffer{};
    const ScriptedBuffer& b = buffers_.front();
    if (b.get_fails) {
      buffers_.pop_front();
      return qm::fail("The audio device was unplugged.");
    }
    samples_.assign(std::size_t{b.frames} * 2, b.value);
    return Buffer{reinterpret_cast<const std::uint8_t*>(samples_.data()), b.frames, b.silent};
  }
  qm::Result<void> release_buffer(std::uint32_t frames) override {
    if (buffers_.empty()) return qm::ok();
    const bool fails = buffers_.front().release_fails;
    buffers_.pop_front();
    if (fails) return qm::fail("The buffer could not be released.");
    (void)frames;
    return qm::ok();
  }
  void stop() override {}

 private:
  std::deque<ScriptedBuffer> buffers_;
  std::vector<float> samples_;
};
}  // namespace

void com_init() {}

qm::Result<std::unique_ptr<Loopback>> open_loopback() {
  std::lock_guard lk(g_mu);
  ++g_opens;
  if (!g_script) return std::unique_ptr<Loopback>(new Tone());
  if (g_script->empty()) return qm::fail("Element not found.");
  ScriptedOpen o = std::move(g_script->front());
  g_script->pop_front();
  if (!o.error.empty()) return qm::fail(o.error);
  return std::unique_ptr<Loopback>(new Scripted(std::move(o.buffers)));
}

#if defined(QM_TEST_HOOKS)
void steer_loopback(std::vector<ScriptedOpen> opens) {
  std::lock_guard lk(g_mu);
  g_script = std::deque<ScriptedOpen>(opens.begin(), opens.end());
  g_opens = 0;
}
int loopback_opens() {
  std::lock_guard lk(g_mu);
  return g_opens;
}
#endif

}  // namespace platform::wasapi
