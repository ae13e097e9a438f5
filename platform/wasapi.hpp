#pragma once
// Loopback capture of the default playback device: 48 kHz stereo 32-bit
// float, as the audio thread reads it. The stand-in is scripted by tests (or
// plays a steady tone when no script is set).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::wasapi {

// COM for the calling thread, multithreaded.
void com_init();

struct Buffer {
  const std::uint8_t* data = nullptr;  // frames x 8 bytes
  std::uint32_t frames = 0;
  bool silent = false;
};

class Loopback {
 public:
  virtual ~Loopback() = default;
  // The next buffer (0 frames when none is ready); hold it until released.
  virtual qm::Result<Buffer> get_buffer() = 0;
  virtual qm::Result<void> release_buffer(std::uint32_t frames) = 0;
  virtual void stop() = 0;
};

// Enumerator, default render endpoint (console role), shared loopback client
// with format conversion, capture client, started. Errors carry the
// platform's text.
qm::Result<std::unique_ptr<Loopback>> open_loopback();

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
struct ScriptedBuffer {
  std::uint32_t frames = 0;
  bool silent = false;
  float value = 0.25f;  // every sample of the buffer
  bool get_fails = false;
  bool release_fails = false;
};
// Each open takes the next entry: an error text, or the buffers it delivers
// (after them it reports empty buffers).
struct ScriptedOpen {
  std::string error;
  std::vector<ScriptedBuffer> buffers;
};
void steer_loopback(std::vector<ScriptedOpen> opens);
int loopback_opens();
#endif

}  // namespace platform::wasapi
