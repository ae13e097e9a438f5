// Data-channel texts per second through the dispatcher: pointer moves, key
// presses and pings as a viewer sends them, with the input queue drained by
// a thread of its own as the input thread would (without injecting).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/runtime.hpp"
#include "src/session/dispatch.hpp"
#include "tests/support/channel_rig.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class NullChannel final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string t) override {
    bytes += t.size();
    co_return qm::ok();
  }
  std::size_t bytes = 0;
};

}  // namespace

int main() {
  auto rt = std::move(*qm::Runtime::create(2));
  struct Kind {
    const char* name;
    const char* text;
  } kinds[] = {
      {"move", R"({"t":"move","x":0.41234,"y":0.71234})"},
      {"key", R"({"t":"key","down":true,"code":"KeyA"})"},
      {"ping", R"({"t":"ping","n":1735171200123})"},
  };
  for (auto& k : kinds) {
    auto ctx = test_support::channel_context();
    auto ch = std::make_shared<NullChannel>();
    std::atomic<bool> done{false};
    std::thread drain([&] {
      std::vector<input::InputMsg> v;
      while (!done) {
        v.clear();
        (void)ctx->input->wait_batch(v);
        (void)ctx->input->take_pending_move();
      }
    });
    const int n = 50000;
    auto run = [&]() -> qm::Task<void> {
      for (int i = 0; i < n; ++i) co_await peer::handle_channel_message(ctx, ch, k.text);
    };
    auto t0 = Clock::now();
    rt->block_on(run());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    ctx->input->close();
    drain.join();
    std::printf("dispatcher, %-4s texts: %9.0f per second (%d in %.3f s)\n", k.name, n / s, n, s);
  }
  rt->shutdown();
  return 0;
}
