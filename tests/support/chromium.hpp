// Headless Chromium for the browser tests (Linux only). The browser is driven
// over the DevTools protocol on its own pipe (--remote-debugging-pipe), so no
// port, no WebSocket client and no node are needed: every Debian release's
// Chromium speaks it, and nothing outside the test can reach the browser.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace qm_test {

// Empty when headless Chromium can run here, else why not (a test skips).
std::string chromium_missing();

// Moves the calling process into a network namespace of its own with two
// test addresses on a veth pair (198.18.0.1 and 198.18.0.2; ICE skips
// loopback) and lo up. Empty on success, else why not (a test skips).
std::string enter_test_network();

class Chromium {
 public:
  Chromium() = default;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  ~Chromium();

  // Starts the browser on `url` with a profile and log under `dir`. With no
  // url it opens a blank page of its own on http://127.0.0.1 (WebRTC gathers
  // on every interface only for a page with a real origin, not about:blank).
  qm::Result<void> start(const std::filesystem::path& dir, const std::string& url = {},
                         const std::vector<std::string>& extra_args = {});

  // Evaluates a page expression, awaiting it when it is a promise; the value
  // comes back as JSON. A thrown exception or a page that does not answer
  // within `limit` is an error carrying the page's own text.
  qm::Result<nlohmann::json> evaluate(const std::string& expression,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Loads `url` and waits until its document is complete.
  qm::Result<void> navigate(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(15));

  // The last part of the browser's own output, for failure messages.
  std::string log_tail(std::size_t bytes = 3000) const;

  void stop();

 private:
  qm::Result<nlohmann::json> call(const std::string& method, nlohmann::json params, bool on_page,
                                  std::chrono::steady_clock::time_point deadline);
  qm::Result<void> attach(std::chrono::steady_clock::time_point deadline);
  qm::Result<void> wait_loaded(const std::string& url, std::chrono::steady_clock::time_point deadline);

  qm::Result<std::string> serve_blank_page();

  pid_t pid_ = -1;
  int page_listener_ = -1;
  std::thread page_thread_;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::string session_;
  int next_id_ = 1;
  std::filesystem::path log_;
};

}  // namespace qm_test
