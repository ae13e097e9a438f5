#pragma once
// The website link's neighbours for a test: a hand-driven clock, the two
// output streams recorded, and counters for the banner and the router port.
// The session is the least one unless the test sets `session`; privacy
// mode, the connection prompt and the process exit are the real ones.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "tests/support/lines.hpp"

namespace test_support {

class LinkNeighbours {
 public:
  qm::ManualClock clock;
  Lines err, out;
  std::atomic<int> router_closes{0};
  std::atomic<int> banner_shown{0}, banner_released{0}, banner_hidden{0}, watchdogs{0};
  std::atomic<std::uint64_t> banner_count{0};
  std::atomic<std::int64_t> hide_deadline{0};
  // Set before ptr() is first taken.
  std::function<qm::Task<void>(public_mode::ViewerSessionArgs)> session;
  std::function<bool()> any_live_code;  // else privacy mode's own answer
  // Each error line with the hand-driven time it was written at.
  std::mutex err_times_mu;
  std::vector<std::pair<std::string, qm::Clock::Mono>> err_times;
  std::shared_ptr<public_mode::RouterPort> router_port;  // else a counter

  // The set handed to the link; built once, it points back here.
  public_mode::NeighboursPtr ptr() {
    if (!built_) {
      public_mode::Neighbours n = public_mode::host_neighbours();
      n.clock = &clock;
      n.lines = std::make_shared<Out>(this);
      n.banner = std::make_shared<Flag>(this);
      n.router_port = router_port ? router_port : std::make_shared<Port>(this);
      n.sessions = std::make_shared<Sessions>(this);
      if (any_live_code) n.privacy = std::make_shared<Codes>(this, n.privacy);
      built_ = std::make_shared<const public_mode::Neighbours>(std::move(n));
    }
    return built_;
  }

 private:
  struct Out final : public_mode::OutputLines {
    explicit Out(LinkNeighbours* o) : o(o) {}
    void err(std::string_view l) override {
      {
        std::lock_guard lk(o->err_times_mu);
        o->err_times.emplace_back(std::string(l), o->clock.now());
      }
      o->err.add(l);
    }
    void out(std::string_view l) override { o->out.add(l); }
    LinkNeighbours* o;
  };
  struct Flag final : public_mode::Banner {
    explicit Flag(LinkNeighbours* o) : o(o) {}
    void show() override { ++o->banner_shown; }
    void release() override { ++o->banner_released; }
    void hide_now() override { ++o->banner_hidden; }
    void set_count(std::uint64_t n) override { o->banner_count = n; }
    void add_one() override {}
    void set_hide_deadline(std::int64_t ms) override { o->hide_deadline = ms; }
    void start_watchdog() override { ++o->watchdogs; }
    LinkNeighbours* o;
  };
  struct Port final : public_mode::RouterPort {
    explicit Port(LinkNeighbours* o) : o(o) {}
    void open(std::string viewer, public_mode::Sender<std::string> done) override { done.send(std::move(viewer)); }
    qm::Task<void> close() override {
      ++o->router_closes;
      co_return;
    }
    std::optional<std::string> external_address() override { return std::nullopt; }
    LinkNeighbours* o;
  };
  struct Sessions final : public_mode::SessionStarter {
    explicit Sessions(LinkNeighbours* o) : o(o) {}
    qm::Task<void> run(public_mode::ViewerSessionArgs a) override {
      if (o->session) return o->session(std::move(a));
      return quiet(std::move(a));
    }
    // A session that takes the website's texts in order and answers nothing.
    static qm::Task<void> quiet(public_mode::ViewerSessionArgs a) {
      for (;;) {
        auto text = co_await a.signals_in.recv();
        if (!text) break;
      }
    }
    LinkNeighbours* o;
  };

  struct Codes final : public_mode::PrivacyCodes {
    Codes(LinkNeighbours* o, std::shared_ptr<public_mode::PrivacyCodes> real) : o(o), real(std::move(real)) {}
    bool any_live_code() override { return o->any_live_code(); }
    std::optional<nlohmann::json> hello_fields(const std::string& id) override { return real->hello_fields(id); }
    std::optional<std::string> open_signal(const std::string& viewer, const std::string& raw) override {
      return real->open_signal(viewer, raw);
    }
    LinkNeighbours* o;
    std::shared_ptr<public_mode::PrivacyCodes> real;
  };

  public_mode::NeighboursPtr built_;
};

}  // namespace test_support
