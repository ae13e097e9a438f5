#pragma once
// Fixtures for the website-link tests: an in-memory connection, the
// website's end of it (client frames decoded, server frames written), line
// recorders, a recording session, and a blocking wait for a task.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/site/connect.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/site/ws.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "tests/support/link_neighbours.hpp"
#include "tests/support/linked_desk.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/waits.hpp"

namespace link_test {

#ifdef _WIN32
// The link opens the page in the browser on a refused sign-in; under wine a
// test run would leave a browser process behind.
inline const bool no_browser_here = [] {
  _putenv_s("QUILLMERE_TEST_NO_BROWSER", "1");
  return true;
}();
#endif

namespace asio = qm::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

using test_support::run_sync;
using test_support::wait_until;


// One end of an in-memory connection.
class MemEnd final : public public_mode::ByteStream {
 public:
  MemEnd(qm::Chan<std::string> in, qm::Chan<std::string> out) : in_(std::move(in)), out_(std::move(out)) {}
  qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (at_ == buf_.size()) {
      auto c = co_await in_.recv();
      if (!c) co_return qm::fail(qm::ErrorKind::unexpected_eof, "the connection ended (unexpected eof)");
      buf_ = std::move(*c);
      at_ = 0;
    }
    // Taken from the front by an offset: a write of many megabytes read a
    // few kilobytes at a time is not moved again on every read.
    std::size_t n = std::min(buf.size(), buf_.size() - at_);
    std::memcpy(buf.data(), buf_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t> d) override {
    if (!out_.send(std::string(reinterpret_cast<const char*>(d.data()), d.size())))
      co_return qm::fail("the connection is gone (broken pipe)");
    co_return qm::ok();
  }
  void close() override {
    in_.close();
    out_.close();
  }

 private:
  qm::Chan<std::string> in_, out_;
  std::string buf_;
  std::size_t at_ = 0;
};

inline std::pair<std::shared_ptr<MemEnd>, std::shared_ptr<MemEnd>> memory_pipe(asio::any_io_executor ex) {
  qm::Chan<std::string> a(ex), b(ex);
  return {std::make_shared<MemEnd>(a, b), std::make_shared<MemEnd>(b, a)};
}

// A client frame as the website reads it.
struct ClientFrame {
  std::uint8_t op = 0;
  bool fin = true;
  bool masked = false;
  std::string payload;
};

// Decodes one client frame from the front of `in`; nullopt when incomplete.
inline std::optional<ClientFrame> take_client_frame(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
  std::size_t h = 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) h = 4;
  if (len == 127) h = 10;
  if (in.size() < h) return std::nullopt;
  if (len == 126) len = (std::uint64_t(std::uint8_t(in[2])) << 8) | std::uint8_t(in[3]);
  if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(in[2 + i]);
  }
  bool masked = b1 & 0x80;
  std::size_t mlen = masked ? 4 : 0;
  if (in.size() < h + mlen + len) return std::nullopt;
  ClientFrame f;
  f.op = b0 & 0x0F;
  f.fin = b0 & 0x80;
  f.masked = masked;
  f.payload = in.substr(h + mlen, len);
  if (masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ in[h + i % 4]);
  in.erase(0, h + mlen + len);
  return f;
}

// The website's end of an in-memory link.
class FakeSite {
 public:
  FakeSite(std::shared_ptr<MemEnd> end, asio::any_io_executor ex) : end_(std::move(end)), ex_(ex) {}

  std::optional<ClientFrame> next_frame(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto f = take_client_frame(in_)) return f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = end_;
      auto got = run_sync(ex_, [](std::shared_ptr<MemEnd> e) -> qm::Task<std::string> {
        std::array<std::uint8_t, 4096> b{};
        auto n = co_await e->read_some(b);
        if (!n) co_return std::string();
        co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
      }(e), left);
      if (!got || got->empty()) return std::nullopt;
      in_ += *got;
    }
  }
  // The next text frame; WebSocket Pings on the way are counted.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto f = next_frame(limit);
      if (!f) return std::nullopt;
      if (f->op == 9) ++pings;
      if (f->op == 1) return f->payload;
    }
  }
  json next_json(std::chrono::milliseconds limit = 5s) {
    auto t = next_text(limit);
    return t ? json::parse(*t, nullptr, false) : json(nullptr);
  }
  // Waits for a WebSocket Ping frame, skipping texts (kept in `skipped`).
  bool next_ping(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto f = next_frame(limit);
      if (!f) return false;
      if (f->op == 1) skipped.push_back(f->payload);
      if (f->op == 9) {
        ++pings;
        return true;
      }
    }
  }
  void send_raw(const std::string& bytes) { write(bytes); }
  void send_text(const std::string& t) { write(public_mode::ws_server_frame(1, t)); }
  void send_json(const json& j) { send_text(j.dump()); }
  void send_ping(const std::string& p = {}) { write(public_mode::ws_server_frame(9, p)); }
  void send_pong() { write(public_mode::ws_server_frame(10, "")); }
  void send_close(std::optional<std::uint16_t> code) {
    std::string p;
    if (code) p = {char(*code >> 8), char(*code & 0xFF)};
    write(public_mode::ws_server_frame(8, p));
  }
  void drop() { end_->close(); }

  std::size_t pings = 0;
  std::vector<std::string> skipped;

 private:
  void write(const std::string& bytes) {
    run_sync(ex_, [](std::shared_ptr<MemEnd> e, std::string b) -> qm::Task<bool> {
      co_return static_cast<bool>(co_await e->write_all(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
    }(end_, bytes));
  }
  std::shared_ptr<MemEnd> end_;
  asio::any_io_executor ex_;
  std::string in_;
};

using test_support::Lines;

// What the recording sessions saw: texts per viewer, and which have ended.
struct SessionLog {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> texts;
  std::multiset<std::string> started, ended;

  bool wait(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  bool wait_ended(const std::string& viewer, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return ended.count(viewer) >= n; }, limit);
  }
};

// A session that records the website's texts and answers every offer.
inline qm::Task<void> recording_session(std::shared_ptr<SessionLog> log, public_mode::ViewerSessionArgs a) {
  std::string id = a.viewer_id;
  {
    std::lock_guard lk(log->mu);
    log->started.insert(id);
    log->cv.notify_all();
  }
  for (;;) {
    auto t = co_await a.signals_in.recv();
    if (!t) break;
    {
      std::lock_guard lk(log->mu);
      log->texts[id].push_back(*t);
      log->cv.notify_all();
    }
    auto j = json::parse(*t, nullptr, false);
    if (j.is_object() && j.value("type", "") == "webrtc_offer") a.signals_out.send(R"({"type":"webrtc_answer","sdp":"answer"})");
  }
  std::lock_guard lk(log->mu);
  log->ended.insert(id);
  log->cv.notify_all();
}

// The link's neighbours for one test, with a recording session and the
// loop's waits; privacy mode reads this clock while the scope lives.
struct EnvScope : test_support::LinkNeighbours {
  std::shared_ptr<SessionLog> sessions = std::make_shared<SessionLog>();
  std::mutex waits_mu;
  std::vector<std::chrono::steady_clock::duration> waits;
  std::vector<std::size_t> sleepers_before;  // the clock's sleepers when each wait was announced
  std::condition_variable waits_cv;
  EnvScope() {
    auto log = sessions;
    session = [log](public_mode::ViewerSessionArgs a) { return recording_session(log, std::move(a)); };
    public_mode::attach_guest(&clock);
  }
  ~EnvScope() { public_mode::attach_guest(&qm::real_clock()); }

  // The loop's options with these neighbours and the waits recorded.
  public_mode::LinkLoopOptions loop_options() {
    public_mode::LinkLoopOptions o;
    o.nb = ptr();
    o.waiting = [this](std::chrono::steady_clock::duration d) {
      std::lock_guard lk(waits_mu);
      sleepers_before.push_back(clock.sleepers());
      waits.push_back(d);
      waits_cv.notify_all();
    };
    return o;
  }

  // The hand-driven time at which the first error line holding `part` was
  // written: what happened at a deadline reads that deadline's time, however
  // slowly the machine ran it.
  std::optional<qm::Clock::Mono> err_time(std::string_view part) {
    std::lock_guard lk(err_times_mu);
    for (auto& [l, t] : err_times)
      if (l.find(part) != std::string::npos) return t;
    return std::nullopt;
  }

  // Waits until the link loop announces its n-th wait; gives its length.
  std::optional<std::chrono::steady_clock::duration> wait_n(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(waits_mu);
    if (!waits_cv.wait_for(lk, limit, [&] { return waits.size() >= n; })) return std::nullopt;
    return waits[n - 1];
  }
  // Lets the n-th announced wait pass, once the loop has begun it.
  void pass_wait(std::size_t n) {
    std::size_t before;
    std::chrono::steady_clock::duration d;
    {
      std::lock_guard lk(waits_mu);
      before = sleepers_before[n - 1];
      d = waits[n - 1];
    }
    EXPECT_TRUE(wait_until([&] { return clock.sleepers() > before; }));
    clock.advance(d);
  }
  // Collects the loop's waits from `from` to `to` (counted from the start)
  // and lets all but the last pass; the loop then stays in the last.
  std::vector<std::chrono::steady_clock::duration> run_waits(std::size_t from, std::size_t to, bool pass_last = false) {
    std::vector<std::chrono::steady_clock::duration> out;
    for (std::size_t i = from; i <= to; ++i) {
      auto w = wait_n(i);
      if (!w) {
        ADD_FAILURE() << "no wait " << i;
        break;
      }
      out.push_back(*w);
      if (i < to || pass_last) pass_wait(i);
    }
    return out;
  }
};

// Runs the link over `app` on the host's end of an in-memory connection.
inline std::future<public_mode::LinkOutcome> run_memory_link(qm::Runtime& rt, std::shared_ptr<MemEnd> host,
                                                             std::shared_ptr<public_mode::AppState> app,
                                                             public_mode::Saved settings, EnvScope& env) {
  return asio::co_spawn(rt.executor(),
                        public_mode::run_link(std::make_unique<public_mode::WsConn>(std::move(host), ""), std::move(app),
                                              std::move(settings), env.ptr()),
                        asio::use_future);
}

// Ends what a link test leaves behind, the runtime last. A link still
// running ends first: the process-wide slots hold its channels, and nothing
// may wait on them once the runtime is gone. Watchdogs still asleep wake and
// find nothing to do.
inline void end_link(qm::Runtime& rt, EnvScope& env, std::future<public_mode::LinkOutcome>& done, FakeSite* site) {
  if (done.valid() && done.wait_for(0s) != std::future_status::ready) {
    if (site) site->drop();
    done.wait_for(5s);
  }
  public_mode::install_link({});
  public_mode::install_site_texts({});
  public_mode::end_all_sessions(*env.ptr()->banner);
  env.clock.advance(std::chrono::hours(1));
  wait_until([&] { return env.clock.sleepers() == 0; }, 2s);
  rt.shutdown();
  public_mode::test_set_save_gate({});
}

inline public_mode::Saved test_settings() {
  auto s = test_support::signed_in_settings();
  s.relay = true;
  return s;
}

}  // namespace link_test
