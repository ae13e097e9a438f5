// The WebSocket client: the upgrade request and the checks of its answer,
// and the framing in both directions.
#include <cstring>
#include <random>
#include <tuple>

#include "base/text.hpp"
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

// What a reader gave back for a run of bytes: each frame as op, close code
// and payload, and how it ended (the error's text, or "" after `limit`).
struct ReadOut {
  std::vector<std::tuple<WsOp, std::uint16_t, std::string>> frames;
  std::string end;
  WsConn::ReadWork work;
  bool operator==(const ReadOut& o) const { return frames == o.frames && end == o.end; }
};

// The server's bytes, handed to the reader in pieces of the given sizes
// (the rest in pieces of 16 KiB), then the end of the stream.
class PiecesStream final : public public_mode::ByteStream {
 public:
  PiecesStream(std::string bytes, std::vector<std::size_t> pieces) : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}
  qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (at_ == bytes_.size()) co_return qm::fail(qm::ErrorKind::unexpected_eof, "the stream ended (unexpected eof)");
    std::size_t n = next_ < pieces_.size() ? pieces_[next_++] : 16384;
    n = std::min({n, buf.size(), bytes_.size() - at_});
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t>) override { co_return qm::ok(); }
  void close() override {}

 private:
  std::string bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t at_ = 0, next_ = 0;
};

// Reads what the server sent as `bytes` until an error or `limit` frames.
ReadOut read_in_pieces(asio::any_io_executor ex, const std::string& bytes, std::vector<std::size_t> pieces,
                       std::size_t limit = 1000) {
  auto conn = std::make_shared<WsConn>(std::make_shared<PiecesStream>(bytes, std::move(pieces)), "");
  auto out = run_sync(ex, [](std::shared_ptr<WsConn> c, std::size_t limit) -> qm::Task<ReadOut> {
    ReadOut o;
    for (std::size_t i = 0; i < limit; ++i) {
      auto f = co_await c->read();
      if (!f) {
        o.end = f.error().text;
        break;
      }
      o.frames.emplace_back(f->op, f->close_code, std::move(f->payload));
    }
    o.work = c->read_work();
    co_return o;
  }(conn, limit), 60s);
  if (!out) {
    ADD_FAILURE() << "the reader did not end within a minute";
    return {};
  }
  return std::move(*out);
}

// A message in fragments of every shape comes back whole, control frames
// between its fragments come back first, in their places, and the reader's
// work is a small fixed amount for each frame: each byte that arrives is
// copied or moved at most three times (into the buffer, into its message, to
// the buffer's front), however few bytes each frame carries.
TEST_F(WsFixture, FragmentsOfEveryShapeCostTheSameSmallWorkEach) {
  const std::size_t many = 200'000;
  auto one_byte_fragments = [&](std::uint8_t op, std::string_view between, std::size_t every) {
    std::string b;
    for (std::size_t i = 0; i < many; ++i) {
      b += ws_server_frame(i == 0 ? op : 0, std::string(1, char('a' + i % 26)), i + 1 == many);
      if (every && i % every == every / 2) b += between;
    }
    return b;
  };
  std::string message;
  for (std::size_t i = 0; i < many; ++i) message += char('a' + i % 26);
  const std::string ping = ws_server_frame(9, "p");
  std::string empties = ws_server_frame(1, "x", false);
  for (std::size_t i = 0; i < many; ++i) empties += ws_server_frame(0, "", false);
  empties += ws_server_frame(0, "y");
  struct Form {
    const char* name;
    std::string bytes;
    std::size_t frames;          // frames given back
    std::string last;            // payload of the last one
    std::size_t pings = 0;       // pings given back before it
  } forms[] = {
      {"text in one-byte fragments", one_byte_fragments(1, "", 0), 1, message},
      {"binary in one-byte fragments", one_byte_fragments(2, "", 0), 1, message},
      {"pings between the fragments", one_byte_fragments(1, ping, 50'000), 5, message, 4},
      {"pongs between the fragments", one_byte_fragments(1, ws_server_frame(10, ""), 50'000), 5, message},
      {"empty continuation frames", empties, 1, "xy"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    auto r = read_in_pieces(ex, f.bytes, {}, f.frames);
    EXPECT_EQ(r.end, "");
    ASSERT_EQ(r.frames.size(), f.frames);
    EXPECT_EQ(std::get<2>(r.frames.back()), f.last);
    std::size_t pings = 0;
    for (std::size_t i = 0; i + 1 < r.frames.size(); ++i) pings += std::get<0>(r.frames[i]) == WsOp::ping;
    EXPECT_EQ(pings, f.pings);
    EXPECT_LE(r.work.bytes_moved, 3 * f.bytes.size());
    EXPECT_GE(r.work.frames, many);
  }
  // A close between the fragments comes back at once, ahead of the message
  // it came in the middle of.
  auto closed = read_in_pieces(ex, ws_server_frame(1, "ab", false) + ws_server_frame(8, "\x03\xe8") +
                                       ws_server_frame(0, "cd"), {}, 2);
  ASSERT_EQ(closed.frames.size(), 2u);
  EXPECT_EQ(std::get<0>(closed.frames[0]), WsOp::close);
  EXPECT_EQ(std::get<2>(closed.frames[1]), "abcd");
}

// The bounds hold across fragments: a message's bytes, and the number of
// frames it comes in, so that even empty fragments end within a bounded read.
TEST_F(WsFixture, AFragmentedMessageIsBoundInSizeAndInFrames) {
  std::string masked = ws_server_frame(0, "x");
  masked[1] = char(masked[1] | 0x80);
  masked += std::string(4, '\0');
  const std::string half(WsConn::max_message / 2, 'h');
  struct Bound {
    const char* name;
    std::string bytes;
    std::string fault;  // "" when the message comes back
  } bounds[] = {
      {"at the size bound", ws_server_frame(1, half, false) + ws_server_frame(0, half), ""},
      {"a byte over it", ws_server_frame(1, half, false) + ws_server_frame(0, half, false) + ws_server_frame(0, "x"),
       "message too large"},
      {"a masked fragment", ws_server_frame(1, "a", false) + masked, "masked frame from the server"},
      {"a new message among the fragments", ws_server_frame(2, "a", false) + ws_server_frame(1, "b"),
       "new message inside a fragmented one"},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    auto r = read_in_pieces(ex, b.bytes, {}, 1);
    if (b.fault.empty()) {
      EXPECT_EQ(r.end, "");
      ASSERT_EQ(r.frames.size(), 1u);
      EXPECT_EQ(std::get<2>(r.frames[0]).size(), WsConn::max_message);
    } else {
      EXPECT_NE(r.end.find(b.fault), std::string::npos) << r.end;
    }
  }
  // An empty continuation frame that is not the last is two zero bytes.
  ASSERT_EQ(ws_server_frame(0, "", false), std::string(2, '\0'));
  const std::string empties = ws_server_frame(1, "", false) + std::string(2 * (WsConn::max_fragments - 1), '\0') +
                              ws_server_frame(0, "z");
  auto r = read_in_pieces(ex, empties, {}, 1);
  EXPECT_NE(r.end.find("message in too many fragments"), std::string::npos) << r.end;
  EXPECT_EQ(r.work.frames, WsConn::max_fragments);
}

// Seeded mutations of frame streams heavy with fragments and control frames
// between them: every stream is read to its end or a framing fault, what
// comes back keeps the framing's bounds, and the same bytes read the same
// however the connection cuts them into reads.
TEST_F(WsFixture, SeededMutationsOfFragmentedStreams) {
  auto fragments = [](std::uint8_t op, const std::string& m, std::size_t piece, const std::string& between) {
    std::string b;
    for (std::size_t i = 0; i < m.size() || i == 0; i += piece) {
      bool last = i + piece >= m.size();
      b += ws_server_frame(i == 0 ? op : 0, m.substr(i, piece), last);
      if (!last) b += between;
    }
    return b;
  };
  const std::string seeds[] = {
      fragments(1, "hello \xc3\xa9 world", 1, ""),
      fragments(1, std::string(300, 't'), 7, ws_server_frame(9, "ping")),
      fragments(2, std::string(70000, '\x01'), 1000, ws_server_frame(10, "")),
      ws_server_frame(1, "a", false) + ws_server_frame(0, "", false) + ws_server_frame(0, "", false) +
          ws_server_frame(9, "") + ws_server_frame(0, "b") + ws_server_frame(8, "\x03\xe8" "bye"),
      fragments(1, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "") + ws_server_frame(1, std::string(200, 'x')),
  };
  std::mt19937 rng(20261228);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t messages = 0, faults = 0;
  for (int i = 0; i < 400; ++i) {
    std::string b = seeds[rng() % std::size(seeds)];
    const int edits = int(rng() % 5);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = char(rng()); break;
        case 1: b[at] = char(b[at] ^ (1 << (rng() % 8))); break;
        case 2: b.erase(at, 1 + rng() % 3); break;
        case 3: b.insert(at, b.substr(at, rng() % 12)); break;
      }
    }
    auto whole = read_in_pieces(ex, b, {});
    std::vector<std::size_t> cuts;
    for (std::size_t n = 0; n < b.size() && cuts.size() < 2000;) {
      cuts.push_back(1 + rng() % 9);
      n += cuts.back();
    }
    auto cut = read_in_pieces(ex, b, cuts);
    ASSERT_EQ(whole, cut) << "seed edit " << i;
    EXPECT_FALSE(whole.end.empty());  // the stream's end is always reached
    for (auto& [op, code, payload] : whole.frames) {
      if (op == WsOp::text || op == WsOp::binary) {
        ++messages;
        EXPECT_LE(payload.size(), WsConn::max_message);
        if (op == WsOp::text) {
          EXPECT_TRUE(qm::is_valid_utf8(payload));
        }
      } else {
        EXPECT_LE(payload.size(), 125u);
      }
    }
    faults += whole.end.find("framing") != std::string::npos;
    EXPECT_LE(whole.work.bytes_moved, 3 * b.size());
  }
  EXPECT_GT(messages, 0u);
  EXPECT_GT(faults, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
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
