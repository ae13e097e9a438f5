#pragma once
// What the viewer and control tests share: a runtime, the link's neighbours
// with a hand-driven clock, the lines the link writes, an application state,
// and an action executor that the test can hold up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "src/e2e/key_material.hpp"
#include "src/public_mode/link/control.hpp"
#include "src/public_mode/link/e2e_call.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "tests/support/link_neighbours.hpp"
#include "tests/support/linked_desk.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/waits.hpp"
#include "src/agent/vellact.hpp"

namespace viewers_test {

// These programs run as a copy that is not elevated (under wine every process
// is), so private files are written as on a user's computer.
inline const bool run_not_elevated = [] {
#ifdef _WIN32
  _putenv_s("QUILLMERE_TEST_NOT_ELEVATED", "1");
#else
  setenv("QUILLMERE_TEST_NOT_ELEVATED", "1", 1);
#endif
  return true;
}();

namespace asio = qm::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test_support::run_sync;
using test_support::wait_until;


using test_support::Lines;

// An executor whose calls wait until the test lets them go; every call is
// recorded. Answers {"id":..,"ok":true,"ran":<kind>,"type":"vell"}.
class HeldExecutor {
 public:
  explicit HeldExecutor(bool hold) : hold_(hold) {}

  qm::Task<std::string> run(json call) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<qm::Chan<int>> gate;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      ++running_;
      cv_.notify_all();
      if (hold_) gate = gates_.emplace_back(ex);
    }
    if (gate) (void)co_await gate->recv();
    {
      std::lock_guard lk(mu_);
      --running_;
      cv_.notify_all();
    }
    json r = {{"id", public_mode::call_id(call)}, {"ok", true}, {"ran", public_mode::call_kind(call)}, {"type", "vell"}};
    co_return r.dump();
  }

  // Lets every held call go, and later ones run through.
  void release_all() {
    std::lock_guard lk(mu_);
    hold_ = false;
    for (auto& g : gates_) g.close();
    gates_.clear();
  }
  bool wait_running(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return running_ >= n; });
  }
  std::size_t calls() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  std::size_t running() {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  std::vector<json> calls_;
  std::vector<qm::Chan<int>> gates_;
  std::size_t running_ = 0;
};

// A linked desk whose website calls must all be end-to-end.
inline public_mode::Saved control_settings() {
  auto s = test_support::linked_settings();
  s.allow_plain = false;
  return s;
}

// A runtime, the link environment with a hand-driven clock and recorders,
// and an executor that the test controls.
// The runtime comes first and goes last: the clock's sleepers hold channels
// on its executor.
struct RigRuntime {
  std::unique_ptr<qm::Runtime> rt = *qm::Runtime::create(4);
};

struct ControlRig : RigRuntime, test_support::LinkNeighbours {
  std::shared_ptr<HeldExecutor> exec;
  std::shared_ptr<public_mode::AppState> app;

  explicit ControlRig(bool hold = false, public_mode::Saved s = control_settings())
      : exec(std::make_shared<HeldExecutor>(hold)) {
    public_mode::attach_guest(&clock);
    auto ex = exec;
    vellact::test_set_dispatch([ex](const json& call) { return ex->run(call); });
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
    public_mode::STARTED_MS = clock.wall_ms() - 3'600'000;
    app = std::make_shared<public_mode::AppState>(rt->executor(), "pagekey", std::move(s));
  }
  ~ControlRig() {
    exec->release_all();
    vellact::test_set_dispatch({});
    rt->shutdown();
    public_mode::attach_guest(&qm::real_clock());
  }

  template <class F>
  void settings(F f) {
    auto g = public_mode::lock_saved(*app);
    f(*g);
  }
  std::int64_t now_ms() const { return clock.wall_ms(); }
  asio::any_io_executor ex() { return rt->executor(); }
};

}  // namespace viewers_test
