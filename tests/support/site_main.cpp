// The test website as a program of its own, for scripts/run.sh and the
// end-to-end test: HTTPS with a CA of its own on loopback, the host's link at
// "/agent", the sign-in call the local page makes ("/api/agent/enroll"), and
// a viewer page on plain HTTP that engages a viewer over the link each time
// it is opened.
//
//   quillmere-test-site --ca-out FILE [--ready-out FILE]
//
// It prints "site <address>" once it listens (and writes the CA to FILE so
// the host's test build can trust it), then "viewer <address>" (the address to
// open) each time a host has connected.
// It runs until killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/test_site.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

// How many viewers were engaged; `asked` is the count the latest opening
// waits for (set back when the host does not take the viewer).
struct Opening {
  std::mutex mu;
  int engaged = 0;
  int asked = 0;
  std::string path;  // the engaged viewer's page
};

// A host that asks the person before a viewer connects answers after them.
constexpr std::chrono::milliseconds kArmWait = 60s;

std::string plain_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string arg_after(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_out = arg_after(argc, argv, "--ca-out");
  if (ca_out.empty()) {
    std::cerr << "usage: quillmere-test-site --ca-out FILE\n";
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  qm_test::TestSite site;
  qm_test::AgentSite agents{site};
  qm_test::TestSite::Options plain;
  plain.tls = false;
  qm_test::TestSite pages(plain);

  // Any e-mail and password sign in; the token is what the link presents.
  site.on("/api/agent/enroll", qm_test::Reply::http(200, json{{"token", std::string(64, 'a')},
                                                              {"computerId", "test-computer"},
                                                              {"apiToken", std::string(64, 'b')},
                                                              {"name", "Test computer"}}
                                                             .dump(),
                                                    {{"Content-Type", "application/json"}}));
  {
    std::ofstream f(ca_out, std::ios::binary | std::ios::trunc);
    f << site.ca_pem();
    if (!f) {
      std::cerr << "quillmere-test-site: cannot write " << ca_out << "\n";
      return 1;
    }
  }
  std::cout << "site " << site.url("127.0.0.1") << std::endl;

  // The address to open is the page site's root, which engages a viewer and
  // then sends the browser on to the viewer page. The host answers one offer
  // per viewer, so each opening (a reload too) ends the viewer
  // before and engages a fresh one. Engaging waits for the opening, not for
  // the host's link: by then the host's switches are as the person left
  // them. One host at a time.
  auto opening = std::make_shared<Opening>();
  pages.on("/", qm_test::Handler([opening](qm_test::Exchange& ex) -> asio::awaitable<void> {
             int want = 0;
             {
               std::lock_guard lk(opening->mu);
               want = opening->asked = opening->engaged + 1;
             }
             bool ready = false;
             for (int i = 0; !ready && i < kArmWait / 100ms + 50; ++i) {
               {
                 std::lock_guard lk(opening->mu);
                 ready = opening->engaged >= want;
                 if (!ready && opening->asked < want) break;  // the host did not take it
               }
               if (!ready) co_await ex.pause(100ms);
             }
             if (!ready) {
               std::string busy = plain_reply(503, "The host did not take a viewer (is it connected and running?): reload to try again.\n");
               co_await ex.write(busy);
               co_return;
             }
             std::string path;
             {
               std::lock_guard lk(opening->mu);
               path = opening->path;
             }
             // Each viewer's page has paths of its own.
             std::string go = "HTTP/1.1 303 See Other\r\nLocation: " + path + "\r\nCache-Control: no-store\r\n"
                              "Connection: close\r\nContent-Length: 0\r\n\r\n";
             co_await ex.write(go);
           }));
  std::unique_ptr<qm_test::ViewerSite> viewer;
  std::shared_ptr<qm_test::AgentConn> web;
  std::string current;
  int viewers = 0;
  // Engages a fresh viewer on `web`, ending the current one first.
  auto engage = [&] {
    if (viewer) {
      viewer.reset();
      web->send_json({{"type", "release"}, {"viewer", current}});
    }
    std::string id = "v" + std::to_string(++viewers);
    web->send_json({{"type", "engage"}, {"viewer", id}});
    // In short waits, so that a stop is not held up by a host that never answers.
    nlohmann::json armed;
    for (auto waited = 0ms; !armed.is_object() && waited < kArmWait && !stopping && !web->closed(); waited += 500ms)
      armed = web->next_of_type("armed", 500ms);
    if (!armed.is_object() || armed.value("viewer", "") != id) {
      std::cerr << "quillmere-test-site: the host did not take the viewer\n";
      return false;
    }
    current = id;
    viewer = std::make_unique<qm_test::ViewerSite>(pages, web, id);
    std::lock_guard lk(opening->mu);
    opening->path = viewer->path();
    ++opening->engaged;
    return true;
  };
  while (!stopping) {
    auto next = agents.next_conn(200ms);
    if (!next) {
      bool again = false;
      {
        std::lock_guard lk(opening->mu);
        again = opening->asked > opening->engaged;
      }
      if (again && !(web && !web->closed() && engage())) {
        std::lock_guard lk(opening->mu);
        opening->asked = opening->engaged;
      }
      continue;
    }
    auto hello = next->next_of_type("hello", 10s);
    if (!hello.is_object()) continue;
    viewer.reset();
    web = next;
    std::cout << "viewer " << pages.url("127.0.0.1") << "/" << std::endl;
  }
  viewer.reset();
  if (web) web->drop();
  return 0;
}
