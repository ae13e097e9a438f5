#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "rtc/dtls.hpp"
#include "base/runtime.hpp"
#include "tests/support/packet_pipe.hpp"
#include "tests/support/waits.hpp"

using namespace rtc;
using namespace std::chrono_literals;

namespace {

// Two DTLS ends over an in-memory pair, each pumped by its own reader.
struct Ends {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));
  std::shared_ptr<rtc_test::MemConn> ca, cb;
  std::shared_ptr<DtlsTransport> a, b;
  qm::Chan<DtlsState> sa{rt->executor()}, sb{rt->executor()};
  qm::Chan<qm::Bytes> got_a{rt->executor()}, got_b{rt->executor()};

  static qm::Task<void> pump(std::shared_ptr<rtc_test::MemConn> c, std::shared_ptr<DtlsTransport> t) {
    std::vector<std::uint8_t> buf(4096);
    while (true) {
      auto r = co_await c->recv(buf);
      if (!r) break;
      t->on_datagram(std::span<const std::uint8_t>(buf.data(), *r));
    }
  }

  void make(std::shared_ptr<Certificate> ka, std::shared_ptr<Certificate> kb, std::string fp_of_b_for_a,
            std::string fp_of_a_for_b, std::chrono::milliseconds timeout = 10s) {
    std::tie(ca, cb) = rtc_test::MemConn::pair(rt->executor());
    auto out = [this](std::shared_ptr<rtc_test::MemConn> c, qm::asio::any_io_executor ex) {
      // One ordered writer per end keeps a flight's datagrams in order.
      auto q = std::make_shared<qm::Chan<qm::Bytes>>(ex);
      queues.push_back(q);
      qm::asio::co_spawn(ex, [](auto c, auto q) -> qm::Task<void> {
        while (auto d = co_await q->recv()) (void)co_await c->send(*d);
      }(c, q), qm::asio::detached);
      return [q](qm::Bytes d) { q->send(std::move(d)); };
    };
    DtlsTransport::Config fa{ka, DtlsRole::client, {{"sha-256", fp_of_b_for_a}}};
    fa.handshake_timeout = timeout;
    DtlsTransport::Config fb{kb, DtlsRole::server, {{"sha-256", fp_of_a_for_b}}};
    fb.handshake_timeout = timeout;
    a = *DtlsTransport::create(rt->executor(), fa, out(ca, rt->executor()));
    b = *DtlsTransport::create(rt->executor(), fb, out(cb, rt->executor()));
    a->set_state_handler([this](DtlsState s, const std::string&) { sa.send(s); });
    b->set_state_handler([this](DtlsState s, const std::string&) { sb.send(s); });
    a->set_receiver([this](std::span<const std::uint8_t> d) { got_a.send(qm::Bytes(d.begin(), d.end())); });
    b->set_receiver([this](std::span<const std::uint8_t> d) { got_b.send(qm::Bytes(d.begin(), d.end())); });
    qm::asio::co_spawn(rt->executor(), pump(ca, a), qm::asio::detached);
    qm::asio::co_spawn(rt->executor(), pump(cb, b), qm::asio::detached);
  }

  // The first state after "connecting".
  DtlsState settle(qm::Chan<DtlsState>& ch, std::chrono::milliseconds limit = 15s) {
    return rt->block_on([&]() -> qm::Task<DtlsState> {
      while (true) {
        auto r = co_await qm::within(qm::real_clock(), limit, ch.recv());
        if (!r || !*r) co_return DtlsState::new_;
        if (**r != DtlsState::connecting) co_return **r;
      }
    }());
  }
  std::optional<qm::Bytes> next(qm::Chan<qm::Bytes>& ch) {
    return rt->block_on([&]() -> qm::Task<std::optional<qm::Bytes>> {
      auto r = co_await qm::within(qm::real_clock(), 5s, ch.recv());
      if (!r || !*r) co_return std::nullopt;
      co_return std::move(**r);
    }());
  }
  ~Ends() {
    for (auto* t : {a.get(), b.get()}) {
      if (!t) continue;
      t->set_state_handler(nullptr);
      t->set_receiver(nullptr);
      t->close();
    }
    for (auto& q : queues) q->close();
    if (ca) rt->block_on(ca->close());
    if (cb) rt->block_on(cb->close());
    rt->block_on(qm::real_clock().sleep_for(50ms));
    rt->shutdown();
  }
  std::vector<std::shared_ptr<qm::Chan<qm::Bytes>>> queues;
};

TEST(Dtls, HandshakeAgreesOnSrtpKeysAndCarriesDataBothWays) {
  Ends e;
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  EXPECT_EQ(ka->sha256().size(), 95u);
  e.make(ka, kb, kb->sha256(), ka->sha256());
  e.b->start();
  e.a->start();
  ASSERT_EQ(e.settle(e.sa), DtlsState::connected);
  ASSERT_EQ(e.settle(e.sb), DtlsState::connected);
  auto x = e.a->srtp_keys(), y = e.b->srtp_keys();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->profile, y->profile);
  EXPECT_EQ(x->local, y->remote);
  EXPECT_EQ(x->remote, y->local);
  EXPECT_NE(x->local, x->remote);
  EXPECT_EQ(e.a->remote_certificate(), kb->der());
  EXPECT_EQ(e.b->remote_certificate(), ka->der());

  ASSERT_TRUE(e.a->send(qm::Bytes{1, 2, 3}));
  EXPECT_EQ(e.next(e.got_b), (qm::Bytes{1, 2, 3}));
  qm::Bytes big(1100, 9);  // what SCTP sends: one packet under the path MTU
  ASSERT_TRUE(e.b->send(big));
  EXPECT_EQ(e.next(e.got_a), big);

  // close_notify reaches the other end, which reports that the peer closed.
  std::atomic<int> closes{0};
  e.b->set_on_close([&] { closes++; });
  e.a->close();
  EXPECT_EQ(e.settle(e.sa), DtlsState::closed);
  EXPECT_EQ(e.settle(e.sb), DtlsState::closed);
  // The close is reported right after the state, on the transport's side.
  EXPECT_TRUE(test_support::wait_until([&] { return closes.load() == 1; }, 2s));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_FALSE(e.b->send(qm::Bytes{1}));
}

qm::Bytes record(std::uint8_t type, std::uint16_t epoch, std::uint64_t seq, std::size_t body_len,
                 std::optional<std::uint16_t> claimed_len = std::nullopt) {
  std::uint16_t len = claimed_len.value_or(static_cast<std::uint16_t>(body_len));
  qm::Bytes r{type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  for (int i = 5; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  r.push_back(static_cast<std::uint8_t>(len >> 8));
  r.push_back(static_cast<std::uint8_t>(len));
  for (std::size_t i = 0; i < body_len; ++i) r.push_back(static_cast<std::uint8_t>(0xc4 + 7 * i));
  return r;
}

// Anyone who can reach the media port can send these; none may end or freeze
// an established connection.
TEST(Dtls, MalformedRecordsAfterTheHandshakeAreDropped) {
  Ends e;
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  e.make(ka, kb, kb->sha256(), ka->sha256());
  e.b->start();
  e.a->start();
  ASSERT_EQ(e.settle(e.sa), DtlsState::connected);
  ASSERT_EQ(e.settle(e.sb), DtlsState::connected);

  std::vector<std::pair<std::string, qm::Bytes>> cases = {
      {"application data, 4 bytes", {0x17, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0, 0x3c, 0x00, 0x04, 0xc4, 0x03, 0x3d, 0x4d}},
      {"empty body", record(23, 1, 0x40, 0)},
      {"alert", record(21, 1, 0x41, 2)},
      {"handshake", record(22, 1, 0x42, 5)},
      {"later epoch", record(23, 2, 0x43, 7)},
      {"length past the end", record(23, 1, 0x44, 4, 600)},
      {"header only", qm::Bytes{0x17, 0xfe, 0xfd, 0x00, 0x01}},
      {"garbage of a valid length", record(23, 1, 0x45, 40)},
      {"large garbage", record(23, 1, 0x46, 1000)},
  };
  for (std::size_t n = 1; n < 24; ++n) cases.push_back({"body of " + std::to_string(n), record(23, 1, 0x100 + n, n)});
  auto two = record(23, 1, 0x200, 3), big = record(23, 1, 0x201, 30);
  two.insert(two.end(), big.begin(), big.end());
  cases.push_back({"short record before a long one", two});

  std::uint8_t round = 0;
  for (auto& [what, d] : cases) {
    e.b->on_datagram(d);
    ASSERT_EQ(e.b->state(), DtlsState::connected) << what;
    ++round;
    ASSERT_TRUE(e.b->send(qm::Bytes{round, 1})) << what;
    ASSERT_EQ(e.next(e.got_a), (qm::Bytes{round, 1})) << what;
    ASSERT_TRUE(e.a->send(qm::Bytes{round, 2})) << what;
    ASSERT_EQ(e.next(e.got_b), (qm::Bytes{round, 2})) << what;
  }
}

// Records of a later epoch that arrive before any keys exist, as a stranger
// who forges the peer's address can send them right after the hello: none
// may fail the handshake, whichever end receives them.
TEST(Dtls, ForgedProtectedRecordsDuringTheHandshakeAreDropped) {
  std::vector<std::pair<std::string, qm::Bytes>> cases;
  for (std::uint8_t type : {22, 21, 23})
    for (std::size_t n : {16, 17, 19, 20, 23, 24, 40, 300})
      cases.push_back({"type " + std::to_string(type) + ", body of " + std::to_string(n), record(type, 1, 1, n)});
  cases.push_back({"later epoch", record(22, 2, 1, 20)});
  auto two = record(22, 1, 2, 20), three = record(21, 1, 3, 18);
  two.insert(two.end(), three.begin(), three.end());
  cases.push_back({"two records in one datagram", two});

  for (bool to_client : {true, false}) {
    SCOPED_TRACE(to_client ? "to the client after its hello" : "to the server before the hello");
    Ends e;
    auto ka = *Certificate::generate(), kb = *Certificate::generate();
    e.make(ka, kb, kb->sha256(), ka->sha256());
    // The end that receives them starts first, so they come before anything
    // from its peer.
    auto& target = to_client ? e.a : e.b;
    auto& other = to_client ? e.b : e.a;
    target->start();
    for (auto& [what, d] : cases) {
      target->on_datagram(d);
      ASSERT_EQ(target->state(), DtlsState::connecting) << what;
    }
    other->start();
    ASSERT_EQ(e.settle(e.sa), DtlsState::connected);
    ASSERT_EQ(e.settle(e.sb), DtlsState::connected);
    // They are not kept for later either: the connection carries data.
    for (std::uint8_t round = 1; round <= 3; ++round) {
      ASSERT_TRUE(e.a->send(qm::Bytes{round, 1}));
      ASSERT_EQ(e.next(e.got_b), (qm::Bytes{round, 1}));
      ASSERT_TRUE(e.b->send(qm::Bytes{round, 2}));
      ASSERT_EQ(e.next(e.got_a), (qm::Bytes{round, 2}));
    }
    EXPECT_EQ(e.a->state(), DtlsState::connected);
    EXPECT_EQ(e.b->state(), DtlsState::connected);
  }
}

// A plaintext handshake fragment: type, message length, sequence number,
// fragment offset and length, then `body` bytes (which may differ from the
// fragment length the header claims).
qm::Bytes fragment(std::uint8_t type, std::size_t msg_len, std::uint16_t seq, std::size_t off, std::size_t len,
                   std::size_t body) {
  qm::Bytes f{type};
  auto put = [&](std::size_t v, int n) {
    for (int i = n - 1; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(msg_len, 3);
  put(seq, 2);
  put(off, 3);
  put(len, 3);
  for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<std::uint8_t>(0x31 * i + 7));
  return f;
}

qm::Bytes plain(std::uint8_t type, const qm::Bytes& body, std::uint8_t minor = 0xfd) {
  qm::Bytes r(13 + body.size());
  r[0] = type;
  r[1] = 0xfe;
  r[2] = minor;
  r[10] = 0x09;
  r[11] = static_cast<std::uint8_t>(body.size() >> 8);
  r[12] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 13);
  return r;
}

// A handshake message of `type` and sequence number in one record, whole.
qm::Bytes message(std::uint8_t type, std::uint16_t seq, const qm::Bytes& body) {
  qm::Bytes f = fragment(type, body.size(), seq, 0, body.size(), 0);
  f.insert(f.end(), body.begin(), body.end());
  return plain(22, f);
}

void put_be(qm::Bytes& b, std::size_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

qm::Bytes server_hello(std::uint16_t version, std::uint16_t suite, std::uint8_t compression, const qm::Bytes& extensions) {
  qm::Bytes b;
  put_be(b, version, 2);
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  b.push_back(0);  // no session id
  put_be(b, suite, 2);
  b.push_back(compression);
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

qm::Bytes certificate_list(const qm::Bytes& der) {
  qm::Bytes b;
  put_be(b, der.size() + 3, 3);
  put_be(b, der.size(), 3);
  b.insert(b.end(), der.begin(), der.end());
  return b;
}

// 0x04 and 64 bytes that are no point of P-256.
qm::Bytes off_the_curve() {
  qm::Bytes p{4};
  for (int i = 0; i < 64; ++i) p.push_back(static_cast<std::uint8_t>(i + 1));
  return p;
}

// Consistent-looking forgeries: record and fragment headers that add up,
// of a message the peer may send next, with a body that no genuine peer of
// this handshake sends.
std::vector<std::pair<std::string, qm::Bytes>> forged_messages(const Certificate& stranger) {
  auto garbage = [](std::uint8_t type, std::uint16_t seq, std::size_t n) { return plain(22, fragment(type, n, seq, 0, n, n)); };
  qm::Bytes ske{3, 0, 23, 65};
  auto point = off_the_curve();
  ske.insert(ske.end(), point.begin(), point.end());
  for (std::uint8_t b : {4, 3, 0, 8, 0x30, 6, 2, 1, 1, 2, 1, 1}) ske.push_back(b);
  qm::Bytes cke(1 + point.size(), 65);
  std::copy(point.begin(), point.end(), cke.begin() + 1);
  qm::Bytes cv_rsa{4, 1, 1, 0};
  cv_rsa.resize(4 + 256, 0x5a);
  return {
      {"server hello of garbage", garbage(2, 0, 70)},
      {"server hello of another version", message(2, 0, server_hello(0xfeff, 0xc02b, 0, {}))},
      {"server hello with a suite we did not offer", message(2, 0, server_hello(0xfefd, 0x0035, 0, {}))},
      {"server hello with compression", message(2, 0, server_hello(0xfefd, 0xc02b, 1, {}))},
      {"server hello whose extensions do not add up", message(2, 0, server_hello(0xfefd, 0xc02b, 0, {0, 6, 0xff, 1, 0, 1, 0}))},
      {"server hello with an extension we did not offer", message(2, 0, server_hello(0xfefd, 0xc02b, 0, {0, 4, 0x12, 0x34, 0, 0}))},
      {"cookie request of garbage", garbage(3, 0, 19)},
      {"certificate of garbage", garbage(11, 1, 300)},
      {"certificate of another key", message(11, 1, certificate_list(stranger.der()))},
      {"server key exchange of garbage", garbage(12, 2, 100)},
      {"server key exchange with a point off the curve", message(12, 2, ske)},
      {"certificate request of garbage", garbage(13, 3, 30)},
      {"hello done with a body", garbage(14, 4, 5)},
      {"client key exchange of garbage", garbage(16, 2, 66)},
      {"client key exchange with a point off the curve", message(16, 2, cke)},
      {"certificate verify of garbage", garbage(15, 3, 72)},
      {"certificate verify signed as RSA", message(15, 3, cv_rsa)},
  };
}

// Plaintext records at epoch 0 that nobody but a stranger forging the
// peer's address would send at that point of the handshake. Each goes in
// once, right after the end that receives it has sent its first flight,
// before the peer's answer: the handshake must finish all the same.
TEST(Dtls, ForgedPlaintextRecordsDuringTheHandshakeAreDropped) {
  qm::Bytes random20;
  for (int i = 0; i < 20; ++i) random20.push_back(static_cast<std::uint8_t>(i * 97 + 13));
  qm::Bytes cookie_request = fragment(3, 19, 0, 0, 19, 0);
  for (std::uint8_t b : {0xfe, 0xfd, 16}) cookie_request.push_back(b);
  for (int i = 0; i < 16; ++i) cookie_request.push_back(static_cast<std::uint8_t>(i));
  auto past_the_end = plain(22, fragment(2, 8, 0, 0, 8, 8));
  past_the_end.resize(past_the_end.size() - 4);
  auto two = plain(21, {1, 0});
  auto more = plain(22, random20);
  two.insert(two.end(), more.begin(), more.end());
  const std::vector<std::pair<std::string, qm::Bytes>> cases = {
      {"warning alert close_notify", plain(21, {1, 0})},
      {"fatal alert handshake_failure", plain(21, {2, 40})},
      {"alert of three bytes", plain(21, {1, 0, 0})},
      {"handshake of 20 random bytes", plain(22, random20)},
      {"application data", plain(23, random20)},
      {"fragment past its message", plain(22, fragment(2, 10, 0, 8, 8, 8))},
      {"fragment longer than its record", plain(22, fragment(2, 100, 0, 0, 100, 20))},
      {"fragment shorter than its record", plain(22, fragment(2, 8, 0, 0, 4, 8))},
      {"empty fragment of a message", plain(22, fragment(2, 40, 0, 0, 0, 0))},
      {"the peer's hello out of sequence", plain(22, fragment(2, 8, 5, 0, 8, 8))},
      {"finished in the clear", plain(22, fragment(20, 12, 0, 0, 12, 12))},
      {"a client's hello", plain(22, fragment(1, 8, 0, 0, 8, 8))},
      {"hello done at the hello's place", plain(22, fragment(14, 0, 0, 0, 0, 0))},
      {"cookie request", plain(22, cookie_request)},
      {"change cipher spec of two bytes", plain(20, {1, 1})},
      {"change cipher spec before its time", plain(20, {1})},
      {"unknown record type", plain(25, random20)},
      {"unknown version", plain(22, fragment(2, 8, 0, 0, 8, 8), 0xfc)},
      {"record past the datagram", past_the_end},
      {"alert then handshake in one datagram", two},
      {"epoch 1, too short", record(22, 1, 1, 20)},
  };
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  auto all = cases;
  for (auto& m : forged_messages(**Certificate::generate())) all.push_back(m);
  for (bool to_client : {true, false}) {
    for (auto& [what, forged] : all) {
      SCOPED_TRACE(std::string(to_client ? "to the client: " : "to the server: ") + what);
      Ends e;
      e.make(ka, kb, kb->sha256(), ka->sha256());
      auto target = to_client ? e.a : e.b;
      std::atomic<bool> fired{false};
      (to_client ? e.ca : e.cb)->set_drop([&, target](std::span<const std::uint8_t>) {
        if (!fired.exchange(true)) target->on_datagram(forged);
        return false;
      });
      e.b->start();
      e.a->start();
      ASSERT_EQ(e.settle(e.sa), DtlsState::connected);
      ASSERT_EQ(e.settle(e.sb), DtlsState::connected);
      EXPECT_TRUE(fired.load());
      ASSERT_TRUE(e.a->send(qm::Bytes{1}));
      ASSERT_EQ(e.next(e.got_b), qm::Bytes{1});
    }
  }
}

// What may be genuine still does its work: a server's cookie request is
// answered once no hello has come, and a fatal alert is named when a
// handshake that goes nowhere runs out of time. As anybody can forge one,
// the alert does not bring that time closer: a peer that answers only
// after a long gap still connects.
TEST(Dtls, CookieRequestsAndFatalAlertsOfASilentPeerStillCount) {
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  qm::Bytes cookie{0xc0, 0x0c, 0x1e, 0x5a, 0x11, 0x22};
  qm::Bytes request = fragment(3, 3 + cookie.size(), 0, 0, 3 + cookie.size(), 0);
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{0xfe, 0xfd, static_cast<std::uint8_t>(cookie.size())})
    request.push_back(b);
  request.insert(request.end(), cookie.begin(), cookie.end());
  {
    Ends e;
    e.make(ka, kb, kb->sha256(), ka->sha256());
    std::atomic<int> hellos{0};
    std::atomic<bool> with_cookie{false};
    auto a = e.a;
    auto rec = plain(22, request);
    e.ca->set_drop([&, a, rec](std::span<const std::uint8_t> d) {
      if (d.size() > 13 && d[0] == 22 && d[13] == 1) {
        if (hellos++ == 0) a->on_datagram(rec);
        // The second hello has the next sequence number and the cookie.
        if (d.size() > 18 && d[17] == 0 && d[18] == 1 && std::search(d.begin(), d.end(), cookie.begin(), cookie.end()) != d.end()) with_cookie = true;
      }
      return true;  // the server stays silent
    });
    e.a->start();
    EXPECT_TRUE(test_support::wait_until([&] { return with_cookie.load(); }, 3s));
  }
  {
    Ends e;
    e.make(ka, kb, kb->sha256(), ka->sha256(), 3s);
    auto a = e.a;
    std::atomic<bool> fired{false};
    std::string why;
    std::mutex mu;
    e.a->set_state_handler([&](DtlsState s, const std::string& w) {
      std::lock_guard lk(mu);
      if (s == DtlsState::failed) why = w;
      e.sa.send(s);
    });
    e.ca->set_drop([&, a](std::span<const std::uint8_t>) {
      if (!fired.exchange(true)) a->on_datagram(plain(21, {2, 40}));
      return true;
    });
    auto t0 = std::chrono::steady_clock::now();
    e.a->start();
    EXPECT_EQ(e.settle(e.sa, 15s), DtlsState::failed);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2500ms);
    std::lock_guard lk(mu);
    EXPECT_NE(why.find("fatal alert (40)"), std::string::npos) << why;
  }
  {
    // The alert right after the hello, then nothing of the server's for
    // six seconds.
    Ends e;
    e.make(ka, kb, kb->sha256(), ka->sha256(), 20s);
    auto a = e.a;
    std::atomic<bool> fired{false};
    const auto quiet_until = std::chrono::steady_clock::now() + 6s;
    e.ca->set_drop([&, a](std::span<const std::uint8_t>) {
      if (!fired.exchange(true)) a->on_datagram(plain(21, {2, 40}));
      return false;
    });
    e.cb->set_drop([&](std::span<const std::uint8_t>) { return std::chrono::steady_clock::now() < quiet_until; });
    e.b->start();
    e.a->start();
    ASSERT_EQ(e.settle(e.sa, 19s), DtlsState::connected);
    ASSERT_EQ(e.settle(e.sb), DtlsState::connected);
    EXPECT_GT(std::chrono::steady_clock::now(), quiet_until);
  }
}

// Handshakes with certificates large enough to travel in several fragments,
// over a path that loses, repeats and reorders datagrams, while a stranger
// sends pieces of messages that never complete and pieces that contradict
// the peer's: the screen gathers every message and drops no genuine one.
TEST(Dtls, FragmentedCertificatesOverALossyPathWithForgedPieces) {
  auto ka = *Certificate::generate_rsa(4096), kb = *Certificate::generate_rsa(4096);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Ends e;
    e.make(ka, kb, kb->sha256(), ka->sha256(), 30s);
    struct Path {
      std::mutex mu;
      std::mt19937 rng;
      std::optional<qm::Bytes> late;
      int sent = 0;
    };
    auto lossy = [&](std::shared_ptr<DtlsTransport> to, unsigned s) {
      auto p = std::make_shared<Path>();
      p->rng.seed(s);
      return [p, to](std::span<const std::uint8_t> d) {
        std::lock_guard lk(p->mu);
        const bool handshake = !d.empty() && d[0] == 22;
        // A stranger's pieces: one that never completes, and, ahead of a
        // piece of the peer's, the same piece with other bytes.
        if (handshake && p->sent++ % 3 == 0) to->on_datagram(plain(22, fragment(11, 3000, 1, 0, 200, 200)));
        if (handshake && d.size() > 25 && d[3] == 0 && d[4] == 0) {
          std::size_t rlen = std::size_t{d[11]} << 8 | d[12];
          std::size_t mlen = std::size_t{d[14]} << 16 | std::size_t{d[15]} << 8 | d[16];
          std::size_t flen = std::size_t{d[22]} << 16 | std::size_t{d[23]} << 8 | d[24];
          if (flen < mlen && flen > 0 && 13 + rlen <= d.size() && rlen >= 12 + flen) {
            qm::Bytes other(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(13 + rlen));
            other[25] ^= 0x55;
            to->on_datagram(other);
          }
        }
        if (p->late) {
          // what was held back comes after this one
          auto l = std::move(*p->late);
          p->late.reset();
          to->on_datagram(qm::Bytes(d.begin(), d.end()));
          to->on_datagram(l);
          return true;
        }
        unsigned r = p->rng() % 100;
        if (r < 10) return true;                                           // lost
        if (r < 15) to->on_datagram(qm::Bytes(d.begin(), d.end()));        // repeated
        else if (r < 25) {
          p->late = qm::Bytes(d.begin(), d.end());                         // reordered
          return true;
        }
        return false;
      };
    };
    e.ca->set_drop(lossy(e.b, seed * 2));
    e.cb->set_drop(lossy(e.a, seed * 2 + 1));
    std::mutex mu;
    std::string why;
    for (auto* end : {&e.a, &e.b}) {
      auto& ch = end == &e.a ? e.sa : e.sb;
      (*end)->set_state_handler([&, which = end == &e.a ? "client: " : "server: "](DtlsState s, const std::string& w) {
        if (s == DtlsState::failed) {
          std::lock_guard lk(mu);
          why += which + w + "; ";
        }
        ch.send(s);
      });
    }
    e.b->start();
    e.a->start();
    ASSERT_EQ(e.settle(e.sa, 30s), DtlsState::connected) << why;
    ASSERT_EQ(e.settle(e.sb, 30s), DtlsState::connected) << why;
    EXPECT_EQ(e.a->remote_certificate(), kb->der());
    EXPECT_EQ(e.b->remote_certificate(), ka->der());
  }
}

// Seeded mutations of plaintext records, fed to a handshake under way in
// either role: the screen reads every header of them, and nothing it reads
// may run past the datagram (the sanitizers watch) or take long. A mutation
// may still pass as the peer's next message and end the handshake: then a
// fresh one takes the rest.
TEST(Dtls, MutatedPlaintextRecordsDuringTheHandshake) {
  std::vector<qm::Bytes> seeds = {plain(22, fragment(2, 40, 0, 0, 40, 40)), plain(22, fragment(3, 19, 0, 0, 19, 19)),
                                  plain(21, {2, 40}), plain(20, {1}), plain(22, fragment(11, 300, 1, 100, 50, 50))};
  auto two = seeds[0];
  two.insert(two.end(), seeds[2].begin(), seeds[2].end());
  seeds.push_back(two);
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  // Headers that add up around bodies of every kind the peer may send next,
  // and their pieces.
  for (auto& [what, m] : forged_messages(*kb)) seeds.push_back(m);
  seeds.push_back(message(11, 1, certificate_list(ka->der())));
  seeds.push_back(message(11, 1, certificate_list(kb->der())));
  seeds.push_back(message(2, 0, server_hello(0xfefd, 0xc02b, 0, {0, 5, 0xff, 1, 0, 1, 0})));
  seeds.push_back(plain(22, fragment(11, 400, 1, 100, 120, 120)));
  for (bool to_client : {true, false}) {
    SCOPED_TRACE(to_client ? "to the client" : "to the server");
    std::unique_ptr<Ends> e;
    std::shared_ptr<DtlsTransport> target;
    int fresh = 0;
    auto renew = [&] {
      target.reset();  // before the runtime it runs on goes
      e.reset();
      e = std::make_unique<Ends>();
      e->make(ka, kb, kb->sha256(), ka->sha256());
      target = to_client ? e->a : e->b;
      (to_client ? e->ca : e->cb)->set_drop([](std::span<const std::uint8_t>) { return true; });
      target->start();
      ++fresh;
    };
    renew();
    std::mt19937 rng(to_client ? 41 : 42);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
      qm::Bytes d = seeds[rng() % seeds.size()];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
        switch (rng() % 3) {
          case 0: d[rng() % d.size()] = static_cast<std::uint8_t>(rng()); break;
          case 1: d.resize(1 + rng() % d.size()); break;
          default: d.push_back(static_cast<std::uint8_t>(rng())); break;
        }
      }
      if (d[0] < 20 || d[0] > 63) d[0] = 22;
      if (target->state() != DtlsState::connecting) renew();
      target->on_datagram(d);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_LT(fresh, 300);
  }
}

TEST(Dtls, CertificateThatDoesNotMatchTheFingerprintFailsTheHandshake) {
  Ends e;
  auto ka = *Certificate::generate(), kb = *Certificate::generate(), other = *Certificate::generate();
  // a expects `other`, but b presents kb.
  e.make(ka, kb, other->sha256(), ka->sha256());
  e.b->start();
  e.a->start();
  EXPECT_EQ(e.settle(e.sa), DtlsState::failed);
  EXPECT_TRUE(e.a->remote_certificate().empty());
  EXPECT_FALSE(e.a->srtp_keys());
  EXPECT_FALSE(e.a->send(qm::Bytes{1}));
}

TEST(Dtls, LostFlightsAreRetransmitted) {
  Ends e;
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  e.make(ka, kb, kb->sha256(), ka->sha256());
  // Lose the client's first hello and the server's first flight.
  std::atomic<int> a_sent{0}, b_sent{0};
  e.ca->set_drop([&](std::span<const std::uint8_t>) { return a_sent++ == 0; });
  e.cb->set_drop([&](std::span<const std::uint8_t>) { return b_sent++ < 2; });
  e.b->start();
  e.a->start();
  ASSERT_EQ(e.settle(e.sa), DtlsState::connected);
  ASSERT_EQ(e.settle(e.sb), DtlsState::connected);
  EXPECT_GT(a_sent.load(), 2);
}

TEST(Dtls, HandshakeWithASilentPeerFailsAtItsDeadline) {
  Ends e;
  auto ka = *Certificate::generate(), kb = *Certificate::generate();
  e.make(ka, kb, kb->sha256(), ka->sha256(), 1500ms);
  e.ca->set_drop([](std::span<const std::uint8_t>) { return true; });
  auto t0 = std::chrono::steady_clock::now();
  e.a->start();
  EXPECT_EQ(e.settle(e.sa, 10s), DtlsState::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Dtls, FingerprintsUseTheNamedDigest) {
  auto k = *Certificate::generate();
  auto s1 = fingerprint_of(k->der(), "SHA-1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 59u);
  EXPECT_EQ(*fingerprint_of(k->der(), "sha-256"), k->sha256());
  EXPECT_FALSE(fingerprint_of(k->der(), "md5"));
}

}  // namespace
