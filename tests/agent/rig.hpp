#pragma once
// What every agent-action test starts from: a runtime, a hand-driven clock,
// input jobs that record their calls and answer what the test scripts, one
// 64 x 48 screen of the capture stand-in, and the log lines of the actions.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/runtime.hpp"
#include "platform/capture.hpp"
#include "platform/ocr.hpp"
#include "platform/uia.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/uitree.hpp"
#include "src/agent/vellact.hpp"

namespace vellact_test {

using json = nlohmann::json;
using vellact::AgentInputOutcome;
namespace pc = platform::capture;

inline pc::Pixels solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  pc::Pixels p;
  p.width = w;
  p.height = h;
  p.bgra.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = b;
    p.bgra[i + 1] = g;
    p.bgra[i + 2] = r;
    p.bgra[i + 3] = 255;
  }
  return p;
}

inline void one_screen(std::int32_t w, std::int32_t h, const pc::Pixels& desktop) {
  pc::standin::set_displays({{pc::GdiMonitor{true, u"\\\\.\\DISPLAY1", pc::Box{0, 0, w, h}}}, false, {}});
  pc::standin::set_desktop(0, 0, desktop);
}

struct Rig : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  qm::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> calls;  // "move 0.5,0.5", ...
  std::vector<std::string> logs;
  std::deque<AgentInputOutcome> script;  // answers of the input jobs, Done when empty
  std::vector<vellact::AgentWindow> wins;
  std::vector<vellact::WindowActionRequest> acted;
  std::optional<std::string> act_answer;
  std::string clipboard;
  bool clip_writes = true;

  AgentInputOutcome next(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    if (script.empty()) return AgentInputOutcome::Done;
    auto o = script.front();
    script.pop_front();
    return o;
  }

  Rig() {
    // OpenSSL sets itself up on the first thread that digests; let that be
    // this one, whose state is freed at exit, not a pool thread's.
    (void)snapopt::grid_token({}, std::nullopt);
    pc::standin::reset();
    platform::uia::standin::reset();
    platform::ocr::standin::set_engine({});
    snapopt::test_forget_snapshots();
    uitree::test_forget_tree();
    one_screen(64, 48, solid(64, 48, 10, 20, 30));
    pc::standin::set_cursor(pc::Point{-100, -100});
    vellact::Neighbours n;
    n.move = [this](double x, double y) { return next("move " + num(x) + "," + num(y)); };
    n.click = [this](std::optional<double> x, std::optional<double> y, std::uint8_t b, std::uint8_t c) {
      std::string at = x ? num(*x) + "," + num(*y) : "here";
      return next("click " + at + " b" + std::to_string(b) + " n" + std::to_string(c));
    };
    n.type = [this](std::string_view t, bool e) -> std::variant<std::uint64_t, AgentInputOutcome> {
      auto o = next("type " + std::string(t) + (e ? " +enter" : ""));
      if (o != AgentInputOutcome::Done) return o;
      return std::uint64_t(vellact::char_count(t));
    };
    n.key = [this](std::string_view k) { return next("key " + std::string(k)); };
    n.drag = [this](double x, double y, double x2, double y2, std::uint8_t b) {
      return next("drag " + num(x) + "," + num(y) + "," + num(x2) + "," + num(y2) + " b" + std::to_string(b));
    };
    n.scroll = [this](double x, double y, double dy) { return next("scroll " + num(x) + "," + num(y) + " " + num(dy)); };
    n.windows = [this] {
      std::lock_guard lk(mu);
      return wins;
    };
    n.window_action = [this](const vellact::WindowActionRequest& r) {
      std::lock_guard lk(mu);
      acted.push_back(r);
      return act_answer;
    };
    n.read_clipboard = [this] {
      std::lock_guard lk(mu);
      return clipboard;
    };
    n.write_clipboard = [this](std::string_view t) {
      std::lock_guard lk(mu);
      if (clip_writes) clipboard = std::string(t);
      return clip_writes;
    };
    n.link_kind = [] { return std::uint8_t(1); };
    n.clock = &clock;
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)));
    vellact::install(std::move(n));
    vellact::test_log_sink([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    });
  }
  ~Rig() override {
    vellact::test_log_sink({});
    vellact::install({});
    rt->shutdown();
    pc::standin::reset();
    platform::uia::standin::reset();
    platform::ocr::standin::set_engine({});
  }

  static std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
  }

  std::string run(const json& call) {
    json c = call;
    return rt->block_on(vellact::run_action(c));
  }
  json run_json(const json& call) { return json::parse(run(call)); }
  std::vector<std::string> taken_logs() {
    std::lock_guard lk(mu);
    return std::exchange(logs, {});
  }
  std::vector<std::string> taken_calls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

}  // namespace vellact_test
