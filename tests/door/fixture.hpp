#pragma once
// A door served on a free loopback port of a runtime of its own, with the
// agents on a hand-driven clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/peer_user.hpp"
#include "src/door/agents.hpp"
#include "src/door/door.hpp"
#include "src/input/input_lock.hpp"
#include "src/agent/uitree.hpp"
#include "tests/door/client.hpp"

namespace door_test {

using namespace std::chrono_literals;

// A runtime for each suite; under wine the system does not tell who holds a
// loopback connection, and the test build's switch says it is this user.
class DoorRuntime : public ::testing::Test {
 protected:
  static inline std::unique_ptr<qm::Runtime> rt;
  static void SetUpTestSuite() { rt = std::move(*qm::Runtime::create(2)); }
  static void TearDownTestSuite() {
    rt->shutdown();
    rt.reset();
  }
  void SetUp() override {
#ifdef _WIN32
    _putenv_s("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER", "1");
#endif
  }
};

class DoorFixture : public DoorRuntime {
 protected:
  void SetUp() override {
    DoorRuntime::SetUp();
    input_lock::test_reset();
    input_lock::test_force_healthy(true);
    door::test_reset_agents();
    door::test_use_clock(&clock);
    door::set_readers({});
    uitree::test_forget_tree();
    open();
  }
  void TearDown() override {
    close();
    door::test_use_clock(nullptr);
    door::set_readers({});
    input_lock::test_force_healthy(std::nullopt);
    input_lock::test_reset();
  }

  void open() {
    qm::asio::ip::tcp::acceptor a(rt->executor());
    ASSERT_FALSE(platform::peer_user::listen_loopback(a, 0));
    auto h = door::serve(std::move(a), token);
    ASSERT_TRUE(h) << h.error().text;
    port = h->port;
    handle = std::move(*h);
  }
  void close() {
    if (!handle) return;
    auto server = handle->server;
    handle.reset();
    for (int i = 0; i < 200 && !finished(server); ++i) std::this_thread::sleep_for(10ms);
  }
  static bool finished(const std::shared_ptr<door::Server>& s) { return door::server_finished(*s); }

  Headers base() const { return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Authorization", "Bearer " + token}}; }
  Answer get(const std::string& path) const { return call(port, "GET", path, base()); }
  Answer post(const std::string& path, const std::string& body) const {
    auto h = base();
    h.emplace_back("Content-Type", "application/json");
    return call(port, "POST", path, h, body);
  }
  struct Agent {
    std::string id, secret;
    std::string json(const std::string& more = "") const {
      return R"({"agent":")" + id + R"(","secret":")" + secret + "\"" + more + "}";
    }
  };
  Agent join(const std::string& label = "") {
    auto a = post("/agents", label.empty() ? "{}" : R"({"label":")" + label + "\"}");
    EXPECT_EQ(a.status, 200u) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j.contains("agent")) return {};
    return {j["agent"].get<std::string>(), j["secret"].get<std::string>()};
  }

  qm::ManualClock clock;
  std::optional<door::DoorHandle> handle;
  std::uint16_t port = 0;
  const std::string token = "7f3a9c0e5b2d4816a0c3e5f7091b2d4f6a8c0e2f4b6d8a0c2e4f6a8b0c2d4e6f";
};

inline const char* const JSON = "application/json; charset=utf-8";

// Width and height from a JPEG's frame header, after its start marker and
// before its end marker; zeros when it is not such a JPEG.
inline std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& j) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(j[i]); };
  if (j.size() < 4 || at(0) != 0xFF || at(1) != 0xD8 || at(j.size() - 2) != 0xFF || at(j.size() - 1) != 0xD9)
    return {0, 0};
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (at(i) != 0xFF) return {0, 0};
    const std::uint8_t marker = at(i + 1);
    const std::size_t length = std::size_t(at(i + 2)) << 8 | at(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3)
      return {std::uint32_t(at(i + 7)) << 8 | at(i + 8), std::uint32_t(at(i + 5)) << 8 | at(i + 6)};
    i += 2 + length;
  }
  return {0, 0};
}

}  // namespace door_test
