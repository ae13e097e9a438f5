#pragma once
// The website's end of the host's link, for integration tests: a WebSocket
// endpoint on the test website (Beast as the server, so the host's own
// handshake and framing meet an independent implementation). Upgrade
// requests can be answered from a script (redirects, refusals, silence)
// before one is accepted; every accepted connection records what the host
// sends and lets the test answer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_site.hpp"

namespace qm_test {

class AgentConn {
 public:
  using Dur = std::chrono::milliseconds;
  static constexpr Dur wait_limit{10000};

  // The next text message from the host (nullopt when none came in time or
  // the connection ended).
  std::optional<std::string> next_text(Dur limit = wait_limit);
  // The next message parsed as JSON; the null value when none came.
  nlohmann::json next_json(Dur limit = wait_limit);
  // The next message whose "type" is `type`, skipping others.
  nlohmann::json next_of_type(const std::string& type, Dur limit = wait_limit);
  // Every message received so far, whether or not read with next_*.
  std::vector<std::string> all_texts() const;
  // WebSocket Ping frames received.
  std::size_t pings() const;
  bool wait_pings(std::size_t n, Dur limit = wait_limit) const;
  // Waits until the connection has ended (either side).
  bool wait_closed(Dur limit = wait_limit) const;
  bool closed() const;

  void send_text(std::string text);
  void send_json(const nlohmann::json& j);
  void send_ping(std::string payload = {});
  // A closing handshake with the code (0: none), or the TCP connection
  // dropped without one.
  void close(std::uint16_t code);
  void drop();

  // Used by the endpoint.
  struct Cmd {
    enum class Kind { text, ping, close, drop } kind;
    std::string data;
    std::uint16_t code = 0;
  };
  void put_text(std::string t);
  void put_ping();
  void put_closed();
  std::optional<Cmd> take_cmd();
  void set_waker(std::function<void()> w);

 private:
  void push(Cmd c);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> unread_;
  std::vector<std::string> all_;
  std::size_t pings_ = 0;
  bool closed_ = false;
  std::deque<Cmd> cmds_;
  std::function<void()> waker_;
};

class AgentSite {
 public:
  // Serves the WebSocket endpoint at each of `paths` of `site`.
  explicit AgentSite(TestSite& site, std::vector<std::string> paths = {"/agent"});

  // Answers for the next upgrade requests, used in order; when none is left
  // the upgrade is accepted.
  void script(std::vector<Reply> answers);
  // The next accepted connection (in order of acceptance).
  std::shared_ptr<AgentConn> next_conn(AgentConn::Dur limit = AgentConn::wait_limit);
  std::size_t accepted() const;
  // Upgrade requests seen on the endpoint's paths, in order.
  std::vector<RecordedRequest> upgrades() const;
  // Waits until `n` upgrade requests have come.
  bool wait_upgrades(std::size_t n, AgentConn::Dur limit = AgentConn::wait_limit) const;

 private:
  asio::awaitable<void> serve(Exchange& ex);
  TestSite& site_;
  std::vector<std::string> paths_;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Reply> script;
    std::vector<std::shared_ptr<AgentConn>> conns;
    std::size_t taken = 0;
    std::size_t requests = 0;
  };
  std::shared_ptr<Shared> sh_;
};

}  // namespace qm_test
