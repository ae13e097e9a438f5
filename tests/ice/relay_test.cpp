// The TURN client, the framed stream connection and relay gathering: against
// a scripted relay on a manual clock, and against coturn (tests/ice/with-coturn.sh
// starts it; without it those cases skip).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <deque>
#include <random>

#include "base/runtime.hpp"
#include "ice/turn.hpp"
#include "ice/turns.hpp"
#include "pair.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// ---------------------------------------------------------------- framing

TEST(RelayFraming, FrameLengthsByFirstByteAndLength) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::optional<std::size_t> len;  // nullopt: "relay framing"
  } cases[] = {
      {bytes({0x00, 0x01}), 0},                        // header incomplete
      {bytes({0x00, 0x01, 0x00, 0x00}), 20},           // STUN, empty body
      {bytes({0x01, 0x01, 0xff, 0xeb}), 65535},        // STUN length 65,515
      {bytes({0x01, 0x01, 0xff, 0xec}), std::nullopt},  // 65,516
      {bytes({0x40, 0x00, 0x00, 0x05}), 12},           // ChannelData, padded
      {bytes({0x40, 0x00, 0x00, 0x00}), 4},
      {bytes({0x7f, 0xff, 0xff, 0xf8}), 65532},  // ChannelData length 65,528
      {bytes({0x40, 0x00, 0xff, 0xf9}), std::nullopt},
      {bytes({0x80, 0x00, 0x00, 0x00}), std::nullopt},
      {bytes({0xc0, 0x00, 0x00, 0x00}), std::nullopt},
  };
  for (auto& c : cases) {
    auto r = turns::frame_length(c.head);
    if (c.len) {
      ASSERT_TRUE(r) << int(c.head[0]);
      EXPECT_EQ(*r, *c.len) << int(c.head[0]);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "relay framing");
      EXPECT_EQ(r.error().kind, qm::ErrorKind::invalid_data);
    }
  }
}

// A stream that hands out scripted chunks, one per read, then its end.
struct ScriptIo final : turns::StreamIo {
  std::deque<std::vector<std::uint8_t>> chunks;
  int reads = 0;
  std::vector<std::uint8_t> written;
  qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    ++reads;
    if (chunks.empty()) co_return std::size_t{0};
    auto& c = chunks.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks.pop_front();
    co_return n;
  }
  qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    co_return qm::Result<void>{};
  }
  void shut() override {}
};

std::vector<std::uint8_t> stun_frame(std::size_t body) {
  std::vector<std::uint8_t> f(20 + body, 0xab);
  f[0] = 0x01, f[1] = 0x01, f[2] = std::uint8_t(body >> 8), f[3] = std::uint8_t(body);
  return f;
}

TEST(RelayFraming, ReadsCutTheStreamIntoWholeMessages) {
  Loop loop;
  qm::ManualClock clock;
  auto io = std::make_shared<ScriptIo>();
  auto a = stun_frame(8);
  auto cd = turn::channel_data(0x4001, bytes({1, 2, 3, 4, 5}), true);  // 12 bytes on the stream
  std::vector<std::uint8_t> two = a;
  two.insert(two.end(), cd.begin(), cd.end());
  io->chunks.push_back(two);  // two messages in one read
  auto big = stun_frame(100);   // 120 bytes, for a 100-byte buffer
  io->chunks.push_back(std::vector<std::uint8_t>(big.begin(), big.begin() + 3));  // header split
  io->chunks.push_back(std::vector<std::uint8_t>(big.begin() + 3, big.end()));
  auto after = stun_frame(0);
  io->chunks.push_back(after);
  io->chunks.push_back(std::vector<std::uint8_t>(a.begin(), a.begin() + 10));  // ends mid-frame
  auto conn = turns::framed_conn(io, sa("10.0.0.2", 40000), sa("10.0.0.1", 5349), clock);

  std::vector<std::uint8_t> buf(100);
  auto r1 = loop.run(conn->recv_from(buf));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->first, a.size());
  EXPECT_EQ(r1->second, sa("10.0.0.1", 5349));
  int reads = io->reads;
  auto r2 = loop.run(conn->recv_from(buf));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first, 12u);  // padding included
  EXPECT_EQ(io->reads, reads) << "the second message came without a read";
  auto r3 = loop.run(conn->recv_from(buf));
  ASSERT_FALSE(r3) << "a message longer than the buffer is an error, never cut";
  auto r4 = loop.run(conn->recv_from(buf));
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->first, 20u) << "the next read starts at the next message";
  auto r5 = loop.run(conn->recv_from(buf));
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().text, "relay closed");
  EXPECT_EQ(r5.error().kind, qm::ErrorKind::unexpected_eof);
}

TEST(RelayFraming, BadFirstByteFailsEveryLaterRead) {
  Loop loop;
  qm::ManualClock clock;
  auto io = std::make_shared<ScriptIo>();
  io->chunks.push_back(bytes({0xc0, 0, 0, 4, 1, 2, 3, 4}));
  auto conn = turns::framed_conn(io, sa("10.0.0.2", 1), sa("10.0.0.1", 2), clock);
  std::vector<std::uint8_t> buf(2048);
  for (int i = 0; i < 2; ++i) {
    auto r = loop.run(conn->recv_from(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "relay framing");
  }
}

TEST(RelayFraming, SendsWriteWholeMessagesAndReportTheRate) {
  Loop loop;
  qm::ManualClock clock;
  auto io = std::make_shared<ScriptIo>();
  auto conn = turns::framed_conn(io, sa("10.0.0.2", 1), sa("10.0.0.1", 2), clock);
  std::vector<std::uint8_t> chunk(62500, 7);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(loop.run(conn->send(chunk)));
  clock.advance(5400ms);
  ASSERT_TRUE(loop.run(conn->send_to(chunk, sa("192.0.2.9", 9))));  // 625,000 bytes in all
  clock.advance(4999ms);
  ASSERT_TRUE(loop.run(conn->send(chunk)));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Quillmere relay sent 925 kbit/s over 5 s\n");
  EXPECT_EQ(io->written.size(), 11u * 62500u) << "any address, one stream";
}

TEST(RelayFraming, MutatedStreamsEndOrFailWithinBounds) {
  std::mt19937 rng(20261226);
  Loop loop;
  qm::ManualClock clock;
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_shared<ScriptIo>();
    std::vector<std::uint8_t> s;
    for (int m = 0; m < 4; ++m) {
      auto f = (rng() & 1) ? stun_frame(rng() % 64) : turn::channel_data(0x4000, std::vector<std::uint8_t>(rng() % 64, 1), true);
      s.insert(s.end(), f.begin(), f.end());
    }
    for (int flips = rng() % 6; flips > 0; --flips) s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
    s.resize(rng() % (s.size() + 1));
    for (std::size_t at = 0; at < s.size();) {
      std::size_t n = std::min<std::size_t>(1 + rng() % 40, s.size() - at);
      io->chunks.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    auto conn = turns::framed_conn(io, sa("10.0.0.2", 1), sa("10.0.0.1", 2), clock);
    std::vector<std::uint8_t> buf(turn::kReadBuffer);
    int frames = 0;
    for (;;) {
      auto r = loop.run(conn->recv_from(buf));
      if (!r) break;
      ASSERT_LE(r->first, turns::kMaxFrame);
      ASSERT_LT(++frames, 100);
    }
  }
}

// ---------------------------------------------------------- scripted relay

std::string md5_key(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// A TURN server in a datagram connection: challenges with 401, signs its
// answers with the long-term key, and misbehaves on request.
struct FakeRelay final : PacketConn, std::enable_shared_from_this<FakeRelay> {
  std::string key = md5_key("quill:relay.test:mere-relay");
  std::string nonce = "n-1";
  bool silent = false;
  bool stale_once = false;
  bool refuse_refresh = false;
  bool wrong_integrity = false;
  std::uint32_t allocate_lifetime = 600, refresh_lifetime = 600;
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> mangle;
  SocketAddr server = sa("127.0.0.1", 3478);
  SocketAddr relayed = sa("198.18.0.9", 50000);
  qm::Chan<std::vector<std::uint8_t>> out{asio::any_io_executor{}};
  std::vector<stun::Message> seen;

  void answer(std::vector<std::uint8_t> b) {
    if (mangle) b = mangle(std::move(b));
    out.send(std::move(b));
  }
  void handle(const stun::Message& m) {
    seen.push_back(m);
    if (silent || m.cls != stun::Class::request) return;
    if (!m.has(stun::attr::kMessageIntegrity)) {
      stun::Builder e(m.method, stun::Class::error, m.transaction_id);
      e.add(stun::attr::kErrorCode, bytes({0, 0, 4, 1, 'U', 'n', 'a', 'u'}));
      e.add_text(stun::attr::kRealm, "relay.test");
      e.add_text(stun::attr::kNonce, nonce);
      return answer(e.bytes());
    }
    if (!stun::check_integrity(m, key)) {
      stun::Builder e(m.method, stun::Class::error, m.transaction_id);
      e.add(stun::attr::kErrorCode, bytes({0, 0, 4, 1}));
      return answer(e.bytes());
    }
    if (stale_once) {
      stale_once = false;
      nonce = "n-2";
      stun::Builder e(m.method, stun::Class::error, m.transaction_id);
      e.add(stun::attr::kErrorCode, bytes({0, 0, 4, 38}));
      e.add_text(stun::attr::kNonce, nonce);
      return answer(e.bytes());
    }
    if (m.method == stun::kMethodRefresh && refuse_refresh) {
      stun::Builder e(m.method, stun::Class::error, m.transaction_id);
      e.add(stun::attr::kErrorCode, bytes({0, 0, 4, 37, 'A', 'l', 'l', 'o', 'c', 'a', 't', 'i', 'o', 'n', ' ', 'M', 'i', 's',
                                          'm', 'a', 't', 'c', 'h'}));
      e.add_integrity(key);
      return answer(e.bytes());
    }
    stun::Builder ok(m.method, stun::Class::success, m.transaction_id);
    if (m.method == stun::kMethodAllocate) {
      ok.add_xor_address(stun::attr::kXorRelayedAddress, relayed);
      ok.add_u32(stun::attr::kLifetime, allocate_lifetime);
    }
    if (m.method == stun::kMethodRefresh) ok.add_u32(stun::attr::kLifetime, refresh_lifetime);
    ok.add_integrity(wrong_integrity ? std::string("not the key") : key);
    answer(ok.bytes());
  }
  void data_from(SocketAddr peer, std::vector<std::uint8_t> d) {
    stun::Builder b(stun::kMethodData, stun::Class::indication, stun::new_transaction_id());
    b.add_xor_address(stun::attr::kXorPeerAddress, peer);
    b.add(stun::attr::kData, d);
    out.send(b.bytes());
  }

  qm::Task<qm::Result<void>> connect(SocketAddr) override { co_return qm::Result<void>{}; }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    auto v = co_await out.recv();
    if (!v) co_return qm::fail(qm::ErrorKind::closed, "closed");
    std::size_t n = std::min(buf.size(), v->size());
    std::copy_n(v->begin(), n, buf.begin());
    co_return std::pair<std::size_t, SocketAddr>(n, server);
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override { return send_to(d, server); }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, SocketAddr) override {
    if (auto m = stun::decode(d)) handle(*m);
    else seen.push_back(stun::Message{});  // ChannelData
    co_return d.size();
  }
  qm::Result<SocketAddr> local_addr() const override { return sa("0.0.0.0", 5000); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override {
    out.close();
    co_return qm::Result<void>{};
  }
};

struct Scripted {
  ~Scripted() {
    // Every client ends its loops before the loop goes away.
    for (auto& c : clients)
      finish([c]() -> qm::Task<bool> {
        co_await c->close();
        co_return true;
      }());
  }
  std::vector<turn::ClientPtr> clients;
  Loop loop;
  qm::ManualClock clock;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();

  turn::ClientPtr client(std::string password = "mere-relay") {
    turn::ClientConfig c;
    c.turn_server = "127.0.0.1:3478";
    c.username = "quill";
    c.password = std::move(password);
    c.conn = relay;
    c.net = new_real_net(loop.io.get_executor());
    c.clock = &clock;
    auto r = loop.run(turn::create(std::move(c)));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    EXPECT_TRUE((*r)->listen());
    clients.push_back(*r);
    return *r;
  }
  // Runs a task to its end while the clock moves on.
  template <class T>
  T finish(qm::Task<T> t, qm::Clock::Dur limit = 12s) {
    std::optional<T> out;
    loop.spawn([&out, t = std::move(t)]() mutable -> qm::Task<void> { out.emplace(co_await std::move(t)); });
    EXPECT_TRUE(loop.advance_until(clock, [&] { return out.has_value(); }, limit));
    return std::move(*out);
  }
};

TEST(TurnClient, ChallengeStaleNonceAndAllocation) {
  Scripted s;
  s.relay->stale_once = true;
  auto c = s.client();
  auto conn = s.finish(c->allocate());
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(*(*conn)->local_addr(), s.relay->relayed);
  EXPECT_EQ(c->lifetime(), 600s);
  // 401 challenge, signed attempt met by 438, signed again with the new nonce.
  ASSERT_EQ(s.relay->seen.size(), 3u);
  EXPECT_FALSE(s.relay->seen[0].has(stun::attr::kMessageIntegrity));
  EXPECT_EQ(*stun::username(s.relay->seen[2]), "quill");
  auto nonce = s.relay->seen[2].get(stun::attr::kNonce);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(std::string(nonce->value.begin(), nonce->value.end()), "n-2");
  s.finish([&]() -> qm::Task<bool> {
    co_await c->close();
    co_return true;
  }());
  auto& last = s.relay->seen.back();
  EXPECT_EQ(last.method, stun::kMethodRefresh) << "close gives the allocation back";
}

TEST(TurnClient, RefusalsAndSilenceGiveTheirErrors) {
  {
    Scripted s;
    auto c = s.client("wrong");
    auto r = s.finish(c->allocate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "the relay refused the allocation: 401");
  }
  {
    Scripted s;
    s.relay->silent = true;
    auto c = s.client();
    auto t0 = s.clock.now();
    auto r = s.finish(c->allocate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "the relay did not answer");
    EXPECT_GE(s.clock.now() - t0, turn::kTransactionLimit);
    EXPECT_GT(s.relay->seen.size(), 4u) << "UDP requests are sent again";
  }
  {
    Scripted s;
    s.relay->wrong_integrity = true;
    auto c = s.client();
    auto r = s.finish(c->allocate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "the relay's answer failed its integrity check");
  }
}

TEST(TurnClient, RefreshKeepsTheAllocationUntilTheRelayRefusesIt) {
  Scripted s;
  auto c = s.client();
  auto conn = s.finish(c->allocate());
  ASSERT_TRUE(conn);
  auto refreshes = [&] {
    return std::count_if(s.relay->seen.begin(), s.relay->seen.end(), [](const stun::Message& m) {
      return m.method == stun::kMethodRefresh && m.has(stun::attr::kMessageIntegrity);
    });
  };
  s.loop.advance(s.clock, 541s, 1s);
  EXPECT_EQ(refreshes(), 1) << "a minute before the lifetime ends";
  s.relay->refuse_refresh = true;
  std::optional<qm::Result<std::pair<std::size_t, SocketAddr>>> read;
  s.loop.spawn([&]() -> qm::Task<void> {
    std::vector<std::uint8_t> buf(64);
    read = co_await (*conn)->recv_from(buf);
  });
  testing::internal::CaptureStderr();
  s.loop.advance(s.clock, 541s, 1s);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read.has_value()) << "the refused refresh ends the relayed connection";
  EXPECT_FALSE(*read);
  EXPECT_NE(err.find("Quillmere: relay allocation at 127.0.0.1:3478 ended: the relay refused the refresh: 437 "
                     "Allocation Mismatch"),
            std::string::npos)
      << err;
  s.finish([&]() -> qm::Task<bool> {
    co_await c->close();
    co_return true;
  }());
}

// Whatever lifetime a relay grants, refreshes keep to a sane pace; a grant
// of none ends the allocation.
TEST(TurnClient, GrantedLifetimesSetASanePace) {
  struct Case {
    std::uint32_t granted;
    long refreshes;  // in 20 minutes
  } cases[] = {{1, 40}, {59, 40}, {0xFFFFFFFF, 2}, {600, 2}, {3600, 2}};
  for (auto& c : cases) {
    Scripted s;
    s.relay->allocate_lifetime = s.relay->refresh_lifetime = c.granted;
    auto cl = s.client();
    auto conn = s.finish(cl->allocate());
    ASSERT_TRUE(conn) << c.granted;
    auto refreshes = [&] {
      return std::count_if(s.relay->seen.begin(), s.relay->seen.end(), [](const stun::Message& m) {
        return m.method == stun::kMethodRefresh && m.has(stun::attr::kMessageIntegrity);
      });
    };
    s.loop.advance(s.clock, 1200s + 500ms, 1s);
    EXPECT_EQ(refreshes(), c.refreshes) << "granted " << c.granted;
    for (auto& m : s.relay->seen) {
      if (m.method == stun::kMethodRefresh && m.has(stun::attr::kLifetime)) {
        EXPECT_EQ(m.get(stun::attr::kLifetime)->value, bytes({0, 0, 2, 0x58})) << "we ask for 600 s";
      }
    }
  }
  {
    Scripted s;
    s.relay->allocate_lifetime = 0;
    auto cl = s.client();
    auto conn = s.finish(cl->allocate());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().payload(), "the relay granted the allocation no lifetime");
    s.loop.advance(s.clock, 1200s, 10s);
    for (auto& m : s.relay->seen) EXPECT_NE(m.method, stun::kMethodRefresh);
  }
  {
    // A refresh that grants no lifetime deletes the allocation, as a refresh
    // of ours with lifetime 0 would: the relayed connection ends, and there
    // is nothing to refresh or give back afterwards.
    Scripted s;
    s.relay->refresh_lifetime = 0;
    auto cl = s.client();
    auto conn = s.finish(cl->allocate());
    ASSERT_TRUE(conn);
    std::optional<qm::Result<std::pair<std::size_t, SocketAddr>>> read;
    s.loop.spawn([&]() -> qm::Task<void> {
      std::vector<std::uint8_t> buf(64);
      read = co_await (*conn)->recv_from(buf);
    });
    testing::internal::CaptureStderr();
    s.loop.advance(s.clock, 1200s, 1s);
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read);
    EXPECT_NE(err.find("Quillmere: relay allocation at 127.0.0.1:3478 ended: the relay granted the refresh no lifetime"),
              std::string::npos)
        << err;
    s.finish([&]() -> qm::Task<bool> {
      co_await cl->close();
      co_return true;
    }());
    auto signed_refreshes = std::count_if(s.relay->seen.begin(), s.relay->seen.end(), [](const stun::Message& m) {
      return m.method == stun::kMethodRefresh && m.has(stun::attr::kMessageIntegrity);
    });
    EXPECT_EQ(signed_refreshes, 1);
  }
}

TEST(TurnClient, PeersGetAChannelBeforeDataFlows) {
  Scripted s;
  auto c = s.client();
  auto conn = s.finish(c->allocate());
  ASSERT_TRUE(conn);
  auto peer = sa("198.18.5.5", 7000);
  std::vector<std::uint8_t> hello{1, 2, 3};
  std::size_t before = s.relay->seen.size();
  ASSERT_TRUE(s.loop.run((*conn)->send_to(hello, peer)));  // dropped: no permission yet
  s.loop.drain();
  ASSERT_GT(s.relay->seen.size(), before);
  EXPECT_EQ(s.relay->seen[before].method, stun::kMethodChannelBind);
  EXPECT_TRUE(stun::check_integrity(s.relay->seen.back(), s.relay->key));
  before = s.relay->seen.size();
  ASSERT_TRUE(s.loop.run((*conn)->send_to(hello, peer)));
  ASSERT_EQ(s.relay->seen.size(), before + 1);
  EXPECT_EQ(s.relay->seen.back().raw.size(), 0u) << "ChannelData, not a STUN message";
  // What the peer sends comes out of the relayed connection with its address.
  s.relay->data_from(peer, {9, 8, 7});
  std::vector<std::uint8_t> buf(16);
  auto got = s.loop.run((*conn)->recv_from(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  EXPECT_EQ(got->second, peer);
  s.finish([&]() -> qm::Task<bool> {
    co_await c->close();
    co_return true;
  }());
}

TEST(TurnClient, MutatedAnswersFailCleanly) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 100; ++round) {
    Scripted s;
    s.relay->mangle = [&rng](std::vector<std::uint8_t> b) {
      for (int flips = 1 + rng() % 4; flips > 0; --flips) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
      return b;
    };
    auto c = s.client();
    auto r = s.finish(c->allocate(), 40s);
    (void)r;
    s.finish([&]() -> qm::Task<bool> {
      co_await c->close();
      co_return true;
    }());
  }
}

// An agent that closes while its relay allocation waits on a relay that
// never answers: the allocation is given up at once, the relay hears no
// more, and nothing of the agent is left behind (before, the gathering held
// it for the client's whole transaction limit).
TEST(RelayGathering, AClosingAgentGivesUpAnUnansweredAllocation) {
  AgentFixture f;
  auto silent = f.peer("10.0.0.2", 3478);  // reads, never answers
  auto c = f.config();
  c.candidate_types = {CandidateType::Host, CandidateType::Relay};
  auto u = url::parse_url("turn:10.0.0.2:3478?transport=udp");
  ASSERT_TRUE(u);
  u->username = "quill";
  u->password = "mere-relay";
  c.urls = {*u};
  auto a = f.make(c);
  ASSERT_TRUE(a);
  testing::internal::CaptureStderr();
  auto got = f.gather(a);
  EXPECT_EQ(got.size(), 1u) << "the host candidate";
  f.loop.advance(f.clock, 1s, 50ms);
  ASSERT_FALSE(silent->inbox.empty()) << "the allocation was asked for";
  EXPECT_EQ(a->gathering(), GatheringState::Gathering);
  std::weak_ptr<IceAgentInternal> internal = a->internal;
  ASSERT_TRUE(f.loop.run(agent::close(a)));
  a.reset();
  f.loop.drain();
  silent->inbox.clear();
  f.loop.advance(f.clock, 3s, 100ms);
  EXPECT_TRUE(silent->inbox.empty()) << "requests went on after the close";
  EXPECT_TRUE(internal.expired()) << "the agent outlived its close";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("relay allocation"), std::string::npos) << err;
}

// ------------------------------------------------------------------ coturn

const char* relay_host() { return std::getenv("QM_TEST_RELAY"); }

std::shared_ptr<const turns::RelayTls> test_relay_tls() {
  const char* pem = std::getenv("QM_TEST_RELAY_CA_PEM");
  std::string ca = pem ? pem : "";
  auto tls = std::make_shared<turns::RelayTls>();
  tls->config = [ca]() -> std::shared_ptr<SSL_CTX> {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    if (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), x);
      X509_free(x);
    }
    BIO_free(bio);
    return ctx;
  };
  tls->set_server_name = [](SSL* ssl, std::string_view host) -> qm::Result<void> {
    std::string h(host);
    auto* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    asio::ip::make_address(h, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, h.c_str());
      X509_VERIFY_PARAM_set1_host(param, h.c_str(), 0);
    }
    return {};
  };
  return tls;
}

struct Coturn : ::testing::Test {
  void SetUp() override {
    if (!relay_host()) GTEST_SKIP() << "no relay (coturn) beside this test";
    auto r = qm::Runtime::create(4);
    ASSERT_TRUE(r);
    rt = std::move(*r);
  }
  IceAgentConfig config(std::string url, std::string password = "mere-relay") {
    IceAgentConfig c;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Relay};
    auto u = url::parse_url(url);
    EXPECT_TRUE(u) << url;
    u->username = "quill";
    u->password = std::move(password);
    c.urls = {*u};
    c.relay_tls = test_relay_tls();
    return c;
  }
  // Agents to close at the end, whatever the test's outcome: an agent left
  // open keeps the runtime, and the test, from ending.
  IceAgentPtr keep(IceAgentPtr a) {
    agents.push_back(a);
    return a;
  }
  void TearDown() override {
    if (!rt) return;
    cancel.close();
    for (auto& a : agents) (void)rt->block_on(agent::close(a));
    agents.clear();  // while the runtime they were made on still runs
  }
  template <class Pred>
  bool wait_for(Pred pred, int tenths = 200) {
    return rt->block_on([&]() -> qm::Task<bool> {
      for (int i = 0; i < tenths; ++i) {
        if (pred()) co_return true;
        co_await qm::real_clock().sleep_for(100ms);
      }
      co_return pred();
    }());
  }
  std::vector<IceAgentPtr> agents;
  qm::Chan<char> cancel{asio::any_io_executor{}};
  std::unique_ptr<qm::Runtime> rt;
};

TEST_F(Coturn, TwoAgentsMeetThroughTheRelayOverUdpAndTls) {
  RuntimeDriver d{*rt};
  Pair p;
  testing::internal::CaptureStderr();
  p.a = keep(*rt->block_on(agent::new_agent(config("turn:127.0.0.1:3478?transport=udp"))));
  p.b = keep(*rt->block_on(agent::new_agent(config("turns:127.0.0.1:5349?transport=tcp"))));
  p.cancel = cancel;
  start(d, p);
  bool connected = wait_for([&] { return p.ca && p.cb; });
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected) << err << "\na: " << ::testing::PrintToString(p.a_lines)
                         << "\nb: " << ::testing::PrintToString(p.b_lines);
  ASSERT_TRUE(*p.ca && *p.cb);
  std::vector<std::uint8_t> x(1200, 0x17), y{0x80, 1, 2};
  EXPECT_EQ(rt->block_on(send_recv(**p.ca, **p.cb, x)), x);
  EXPECT_EQ(rt->block_on(send_recv(**p.cb, **p.ca, y)), y);
  EXPECT_EQ(p.a->selected_pair()->local->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(p.b->selected_pair()->local->candidate_type(), CandidateType::Relay);
  EXPECT_NE(err.find("Quillmere: relay allocation is ready at 127.0.0.1:3478"), std::string::npos) << err;
  EXPECT_NE(err.find("Quillmere: contacting relay 127.0.0.1 at 127.0.0.1:5349"), std::string::npos) << err;
  EXPECT_NE(err.find("Quillmere: relay TLS is up at 127.0.0.1:5349"), std::string::npos) << err;
  ASSERT_FALSE(p.a_lines.empty());
  ASSERT_FALSE(p.b_lines.empty());
  // The UDP road's related address is the unbound socket's; the TLS road's
  // the TCP connection's own end.
  EXPECT_NE(p.a_lines[0].find("related 0.0.0.0:"), std::string::npos) << p.a_lines[0];
  EXPECT_NE(p.b_lines[0].find("related 127.0.0.1:"), std::string::npos) << p.b_lines[0];
  EXPECT_EQ(p.b_lines[0].find(":5349"), std::string::npos) << p.b_lines[0];
}

// Allocates over the client and bounces a datagram off a peer socket.
qm::Task<std::string> relay_round(turn::ClientPtr client, asio::any_io_executor ex) {
  if (!client->listen()) co_return "listen";
  auto relay = co_await client->allocate();
  if (!relay) co_return "allocate: " + relay.error().display();
  auto peer_sock = new_real_net(ex)->bind_udp(sa("127.0.0.1", 0));
  if (!peer_sock) co_return "peer";
  auto peer = *(*peer_sock)->local_addr();
  std::vector<std::uint8_t> buf(2048);
  std::string out = "peer got nothing";
  for (int i = 0; i < 30; ++i) {
    std::vector<std::uint8_t> ping{0xde, 0xad, static_cast<std::uint8_t>(i)};
    (void)co_await (*relay)->send_to(ping, peer);
    auto got = co_await qm::within(qm::real_clock(), 100ms, (*peer_sock)->recv_from(buf));
    if (!got || !*got) continue;
    auto relayed = *(*relay)->local_addr();
    if ((*got)->second != relayed) {
      out = "the peer saw another address";
      break;
    }
    std::vector<std::uint8_t> pong{0xbe, 0xef};
    (void)co_await (*peer_sock)->send_to(pong, relayed);
    auto back = co_await qm::within(qm::real_clock(), 2s, (*relay)->recv_from(buf));
    out = back && *back && (*back)->first == 2 && (*back)->second == peer ? "ok" : "no answer back";
    break;
  }
  (void)co_await (*peer_sock)->close();
  co_return out;
}

TEST_F(Coturn, TheClientRelaysOverPlainTcpToo) {
  auto done = rt->block_on([&]() -> qm::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await turns::connect_relay_tcp("127.0.0.1", 3478);
    if (!tcp) co_return "connect: " + tcp.error().display();
    turn::ClientConfig c;
    c.turn_server = "127.0.0.1:3478";
    c.username = "quill";
    c.password = "mere-relay";
    c.conn = *tcp;
    c.net = new_real_net(ex);
    auto client = co_await turn::create(std::move(c));
    if (!client) {
      (void)co_await (*tcp)->close();
      co_return "create: " + client.error().display();
    }
    auto out = co_await relay_round(*client, ex);
    co_await (*client)->close();
    co_return out;
  }());
  EXPECT_EQ(done, "ok");
}

TEST_F(Coturn, AWrongPasswordMakesNoCandidateAndSaysWhy) {
  testing::internal::CaptureStderr();
  auto a = keep(*rt->block_on(agent::new_agent(config("turn:127.0.0.1:3478?transport=udp", "not-the-password"))));
  std::atomic<int> relays{0};
  std::atomic<bool> ended{false};
  agent::set_candidate_handler(a, [&](CandidatePtr c) -> qm::Task<void> {
    if (!c) ended = true;
    else if (c->candidate_type() == CandidateType::Relay) ++relays;
    co_return;
  });
  ASSERT_TRUE(agent::gather_candidates(a));
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(relays.load(), 0);
  EXPECT_NE(err.find("Quillmere: relay allocation at 127.0.0.1:3478 failed: the relay refused the allocation: 401"),
            std::string::npos)
      << err;
}

TEST_F(Coturn, TlsToTheWrongNameFailsAndTriesNoFurther) {
  testing::internal::CaptureStderr();
  auto r = rt->block_on(turns::connect_relay("localhost", 5349, *test_relay_tls()));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r);
  EXPECT_NE(err.find("Quillmere: relay TLS to 127.0.0.1:5349 failed: invalid peer certificate"), std::string::npos)
      << err;
}

}  // namespace
