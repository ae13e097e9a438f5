// The test website as a program of its own, for scripts/run.sh and the
// end-to-end test: HTTPS with a CA of its own on loopback, the host's link at
// "/agent", the sign-in call the local page makes ("/api/agent/enroll"), and
// a viewer page on plain HTTP that engages one viewer over the link.
//
//   quillmere-test-site --ca-out FILE [--ready-out FILE]
//
// It prints "site <address>" once it listens (and writes the CA to FILE so
// the host's test build can trust it), then "viewer <address>" each time a
// host has connected and a viewer is engaged for it. It runs until killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/test_site.hpp"
#include "tests/support/test_site_ws.hpp"
#include "tests/support/viewer_site.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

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

  // One host at a time; a host that reconnects gets a fresh viewer.
  std::unique_ptr<qm_test::ViewerSite> viewer;
  std::shared_ptr<qm_test::AgentConn> web;
  int viewers = 0;
  while (!stopping) {
    auto next = agents.next_conn(500ms);
    if (!next) continue;
    auto hello = next->next_of_type("hello", 10s);
    if (!hello.is_object()) continue;
    viewer.reset();
    web = next;
    std::string id = "v" + std::to_string(++viewers);
    web->send_json({{"type", "engage"}, {"viewer", id}});
    auto armed = web->next_of_type("armed", 10s);
    if (armed.value("viewer", "") != id) {
      std::cerr << "quillmere-test-site: the host did not take the viewer\n";
      continue;
    }
    viewer = std::make_unique<qm_test::ViewerSite>(pages, web, id);
    std::cout << "viewer " << viewer->page_url() << std::endl;
  }
  viewer.reset();
  if (web) web->drop();
  return 0;
}
