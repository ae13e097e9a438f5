// The WebSocket client: the upgrade request and the checks of its answer,
// and the framing in both directions.
#include "tests/support/link_rig.hpp"

namespace link_test {
namespace {

using public_mode::WsConn;
using public_mode::WsFrame;
using public_mode::WsOp;
using public_mode::ws_server_frame;

struct WsFixture : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  asio::any_io_executor ex = rt->executor();
};

TEST(WsHandshake, RequestHasExactlyTheFiveHeadersInOrder) {
  EXPECT_EQ(public_mode::ws_upgrade_request("h.test:8443", "/agent", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /agent HTTP/1.1\r\n"
            "Host: h.test:8443\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "\r\n");
  // RFC 6455's own example.
  EXPECT_EQ(public_mode::ws_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto a = public_mode::ws_new_key(), b = public_mode::ws_new_key();
  EXPECT_EQ(a.size(), 24u);  // 16 bytes in base64
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

// The website's answer is built from the key the host actually sent.
using Answer = std::function<std::string(const std::string& key)>;

struct UpgradeCase {
  const char* name;
  Answer answer;
  bool ok;
  int status;
  const char* location;
  const char* text_part;
};

TEST_F(WsFixture, UpgradeAnswersAreCheckedAndFailuresCarryStatusAndLocation) {
  auto good = [](const std::string& k) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Accept: " + public_mode::ws_accept_for(k) + "\r\n\r\n";
  };
  std::vector<UpgradeCase> cases = {
      {"switch", good, true, 0, nullptr, nullptr},
      {"wrong accept", [](const std::string&) {
         return std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n");
       }, false, 101, nullptr, "Sec-WebSocket-Accept"},
      {"no upgrade header", [](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + public_mode::ws_accept_for(k) + "\r\n\r\n";
       }, false, 101, nullptr, "did not switch"},
      {"extension not asked for", [&](const std::string& k) {
         auto a = good(k);
         return a.substr(0, a.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
       }, false, 101, nullptr, "extension"},
      {"redirect", [](const std::string&) {
         return std::string("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
       }, false, 302, "/next", "HTTP 302"},
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); }, false, 403, nullptr, "403"},
      {"not http", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); }, false, 0, nullptr, "not HTTP"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [host, site] = memory_pipe(ex);
    auto served = std::async(std::launch::async, [&, site = site] {
      FakeSite fs(site, ex);
      // Read the request head, then answer.
      std::string req;
      auto r = run_sync(ex, [](std::shared_ptr<MemEnd> e) -> qm::Task<std::string> {
        std::string in;
        std::array<std::uint8_t, 1024> b{};
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await e->read_some(b);
          if (!n) break;
          in.append(reinterpret_cast<const char*>(b.data()), *n);
        }
        co_return in;
      }(site));
      req = r.value_or("");
      auto kpos = req.find("Sec-WebSocket-Key: ");
      std::string key = kpos == std::string::npos ? "" : req.substr(kpos + 19, 24);
      fs.send_raw(c.answer(key));
      return req;
    });
    auto res = run_sync(ex, public_mode::ws_upgrade(host, "h.test", "/agent"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(served.get().rfind("GET /agent HTTP/1.1\r\nHost: h.test\r\n", 0), 0u);
    EXPECT_EQ(res->has_value(), c.ok);
    if (!c.ok && !res->has_value()) {
      auto& e = res->error();
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.location.has_value(), c.location != nullptr);
      if (c.location && e.location) {
        EXPECT_EQ(*e.location, c.location);
      }
      EXPECT_NE(e.error.text.find(c.text_part), std::string::npos) << e.error.text;
    }
  }
}

TEST_F(WsFixture, AConnectionThatEndsBeforeTheAnswerCountsAsADrop) {
  auto [host, site] = memory_pipe(ex);
  site->close();
  auto res = run_sync(ex, public_mode::ws_upgrade(host, "h", "/agent"));
  ASSERT_TRUE(res && !res->has_value());
  EXPECT_TRUE(public_mode::is_link_drop_error((*res).error().error.text));
}

// Reads frames the server sent as `bytes` (already after the handshake).
std::vector<qm::Result<WsFrame>> read_all(asio::any_io_executor ex, const std::string& bytes, std::size_t n) {
  auto [host, site] = memory_pipe(ex);
  FakeSite fs(site, ex);
  fs.send_raw(bytes);
  site->close();
  auto conn = std::make_shared<WsConn>(host, "");
  std::vector<qm::Result<WsFrame>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = run_sync(ex, conn->read());
    if (!f) break;
    out.push_back(std::move(*f));
    if (!out.back()) break;
  }
  return out;
}

TEST_F(WsFixture, FragmentsComeBackWholeWithControlFramesInBetween) {
  std::string bytes = ws_server_frame(1, "hel", false) + ws_server_frame(9, "p1") + ws_server_frame(0, "lo ", false) +
                      ws_server_frame(0, "world") + ws_server_frame(2, std::string(70000, 'b')) +
                      ws_server_frame(1, std::string(300, 't')) + ws_server_frame(8, std::string("\x03\xe8", 2) + "bye");
  auto f = read_all(ex, bytes, 5);
  for (auto& x : f)
    if (!x) ADD_FAILURE() << x.error().text;
  ASSERT_EQ(f.size(), 5u);
  ASSERT_TRUE(f[0] && f[1] && f[2] && f[3] && f[4]);
  EXPECT_EQ(f[0]->op, WsOp::ping);
  EXPECT_EQ(f[0]->payload, "p1");
  EXPECT_EQ(f[1]->op, WsOp::text);
  EXPECT_EQ(f[1]->payload, "hello world");
  EXPECT_EQ(f[2]->op, WsOp::binary);
  EXPECT_EQ(f[2]->payload.size(), 70000u);
  EXPECT_EQ(f[3]->payload.size(), 300u);
  EXPECT_EQ(f[4]->op, WsOp::close);
  EXPECT_EQ(f[4]->close_code, 1000);
}

TEST_F(WsFixture, ACloseWithoutCodeReadsAsZero) {
  auto f = read_all(ex, ws_server_frame(8, ""), 1);
  ASSERT_EQ(f.size(), 1u);
  if (!f[0]) ADD_FAILURE() << f[0].error().text;
  ASSERT_TRUE(f[0]);
  EXPECT_EQ(f[0]->close_code, 0);
}

TEST_F(WsFixture, FramingFaultsEndTheConnection) {
  std::string masked = ws_server_frame(1, "x");
  masked[1] = char(masked[1] | 0x80);
  masked += std::string(4, '\0');
  struct Fault {
    const char* name;
    std::string bytes;
  } faults[] = {
      {"masked by the server", masked},
      {"reserved bit", ws_server_frame(1, "x", true, 4)},
      {"continuation first", ws_server_frame(0, "x")},
      {"message inside a message", ws_server_frame(1, "a", false) + ws_server_frame(1, "b")},
      {"long control frame", ws_server_frame(9, std::string(126, 'p'))},
      {"fragmented control frame", ws_server_frame(9, "p", false)},
      {"unknown opcode", ws_server_frame(3, "x")},
      {"text that is not UTF-8", ws_server_frame(1, "\xff\xfe")},
      {"one-byte close", ws_server_frame(8, "\x03")},
  };
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    auto r = read_all(ex, f.bytes, 2);
    ASSERT_FALSE(r.empty());
    EXPECT_FALSE(r.back().has_value());
  }
}

TEST_F(WsFixture, ClientFramesAreMaskedAndSizedByTheirLength) {
  auto [host, site] = memory_pipe(ex);
  auto conn = std::make_shared<WsConn>(host, "");
  FakeSite fs(site, ex);
  for (std::size_t len : {0u, 125u, 126u, 65535u, 65536u}) {
    std::string text(len, 'q');
    ASSERT_TRUE(run_sync(ex, conn->send_text(text)).value_or(qm::fail("")));
    auto f = fs.next_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->masked);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->op, 1);
    EXPECT_EQ(f->payload, text);
  }
  ASSERT_TRUE(run_sync(ex, conn->send_close(1000)).value_or(qm::fail("")));
  auto c = fs.next_frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, 8);
  EXPECT_EQ(c->payload, std::string("\x03\xe8", 2));
  // The answer's head may arrive together with the first frame.
  auto conn2 = std::make_shared<WsConn>(std::get<0>(memory_pipe(ex)), ws_server_frame(1, "early"));
  auto e = run_sync(ex, conn2->read());
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->payload, "early");
}

}  // namespace
}  // namespace link_test
