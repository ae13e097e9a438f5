#pragma once
// The host's side of the browser tests that take a viewer through the real
// link: sessions that reach the test network's own STUN server, the software
// encoder's library where the loader looks, and the link to the test website
// started up to the website's hello.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_loop.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/site/site.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/session/session.hpp"
#include "tests/support/test_site_ws.hpp"

namespace test_support {

struct TestNetworkSessions final : public_mode::SessionStarter {
  qm::Task<void> run(public_mode::ViewerSessionArgs a) override {
    // The built-in STUN server has no name to resolve in the test network.
    a.stun_urls = {"stun:198.18.0.1:3478"};
    return peer::session_task(std::move(a));
  }
};

// The software encoder's library (`dll`, as the test build installs it)
// under `dir`, where the loader looks for it, until this ends.
struct EncoderLibrary {
  std::filesystem::path root;
  std::string old;
  EncoderLibrary(const std::filesystem::path& dir, const std::filesystem::path& dll) : root(dir / "appdata") {
    std::filesystem::create_directories(root / "Quillmere");
    std::filesystem::copy_file(dll, root / "Quillmere" / "openh264-2.6.0-win64.dll",
                               std::filesystem::copy_options::overwrite_existing);
    if (const char* v = std::getenv("LOCALAPPDATA")) old = v;
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
    encode::forget_loaded_path();
    encode::steer_elevated(false);
  }
  ~EncoderLibrary() {
    encode::steer_elevated(std::nullopt);
    encode::forget_loaded_path();
    if (old.empty()) ::unsetenv("LOCALAPPDATA");
    else ::setenv("LOCALAPPDATA", old.c_str(), 1);
  }
};

struct RunningLink {
  std::future<public_mode::LinkOutcome> done;
  std::shared_ptr<qm_test::AgentConn> web;  // the website's end, past its hello
};

// Dials the test website's agent address and runs the link over `app`.
inline qm::Result<RunningLink> start_link(qm::Runtime& rt, qm_test::TestSite& site, qm_test::AgentSite& agents,
                                          std::shared_ptr<public_mode::AppState> app, public_mode::Saved settings,
                                          std::shared_ptr<const public_mode::Neighbours> nb) {
  public_mode::DialRequest r;
  r.host = "127.0.0.1";
  r.port = site.port();
  r.ws = *public_mode::ws_target(site.url("127.0.0.1"), "/agent");
  auto dialed = qm::asio::co_spawn(rt.executor(), public_mode::dial_website(r), qm::asio::use_future).get();
  if (!dialed.ws) return qm::fail("dialing the website", dialed.error);
  RunningLink link;
  link.done = qm::asio::co_spawn(
      rt.executor(), public_mode::run_link(std::move(dialed.ws), std::move(app), std::move(settings), std::move(nb)),
      qm::asio::use_future);
  link.web = agents.next_conn();
  if (!link.web) return qm::fail("the link did not reach the website");
  if (link.web->next_of_type("hello").value("type", "") != "hello") return qm::fail("the link sent no hello");
  return link;
}

}  // namespace test_support
