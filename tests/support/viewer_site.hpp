#pragma once
// The viewer's side of the test website: a page a headless browser opens as
// the viewer, and the endpoints it talks to. The page's offer and candidates
// go to the host over the website's link ("/agent") as the website relays
// them, addressed to one viewer; the host's answer and candidates for that
// viewer come back to the page. The page reports what it decodes.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_site.hpp"
#include "tests/support/test_site_ws.hpp"

namespace qm_test {

class ViewerSite {
 public:
  // `page` serves the page (plain HTTP); `web` is the host's link.
  ViewerSite(TestSite& page, std::shared_ptr<AgentConn> web, std::string viewer);
  // The same page before another sender: what the page signals goes to
  // `send`, and `next` gives the sender's texts (none when nothing came
  // within the wait; `closed` tells when no more will come).
  struct Relay {
    std::function<void(std::string)> send;
    std::function<std::optional<std::string>(std::chrono::milliseconds)> next;
    std::function<bool()> closed;
  };
  ViewerSite(TestSite& page, Relay relay, std::string viewer);
  ~ViewerSite();
  ViewerSite(const ViewerSite&) = delete;
  ViewerSite& operator=(const ViewerSite&) = delete;

  // `query` ("?twcc=0") is handed to the page.
  std::string page_url(const std::string& query = {}) const;
  // The page's path on its server.
  const std::string& path() const { return base_; }
  // The page's reports, in arrival order (stats, its descriptions, errors).
  std::vector<nlohmann::json> reports() const;
  // What the host sent for this viewer, as the website received it.
  std::vector<std::string> host_texts() const;
  // The host's other texts (pings, armed, ...).
  std::vector<std::string> other_texts() const;

 private:
  void pump();
  TestSite& page_;
  std::string base_;  // this page's own paths
  Relay relay_;
  std::string viewer_;
  struct Shared {
    std::mutex mu;
    std::deque<std::string> to_page;
    std::vector<std::string> host, other;
    std::vector<nlohmann::json> reports;
  };
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace qm_test
