#include "src/encode/encode.hpp"

#include <atomic>

namespace encode {
namespace {
std::atomic<bool> g_software{false};
}

void set_software_video(bool on) { g_software = on; }

bool software_video() { return g_software; }

}  // namespace encode
