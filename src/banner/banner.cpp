#include "src/banner/banner.hpp"

#include <atomic>

namespace banner {
namespace {
std::atomic<bool> g_top{false};
}

void set_keep_on_top(bool on) { g_top = on; }

bool keep_on_top() { return g_top; }

}  // namespace banner
