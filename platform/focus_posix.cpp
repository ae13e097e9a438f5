// The stand-in: answers whatever a test set.
#include <atomic>
#include <mutex>

#include "platform/focus.hpp"

namespace platform::focus {

namespace {
std::mutex g_mu;
FocusFacts g_facts;
std::atomic<std::uint64_t> g_looks{0};

class StandinProbe final : public FocusProbe {
 public:
  FocusFacts look() override {
    g_looks.fetch_add(1);
    std::lock_guard lk(g_mu);
    return g_facts;
  }
};
}  // namespace

std::unique_ptr<FocusProbe> open_focus_probe() { return std::make_unique<StandinProbe>(); }

namespace standin {
void set_facts(FocusFacts f) {
  std::lock_guard lk(g_mu);
  g_facts = f;
}
std::uint64_t looks() { return g_looks.load(); }
}  // namespace standin

}  // namespace platform::focus
