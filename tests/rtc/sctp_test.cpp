// Two of our SCTP endpoints over an in-memory pipe: "host" answers channels
// the way the session does, "viewer" opens them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/sctp.hpp"
#include "base/runtime.hpp"
#include "tests/support/datagram_pipe.hpp"
#include "tests/support/waits.hpp"

using namespace std::chrono_literals;
using rtc::DataChannel;
using rtc::DataChannelInit;
using rtc::SctpAssociation;
using rtc::SctpSettings;

namespace {

using test_support::wait_until;

struct Msg {
  std::string data;
  bool text;
};

// Collects what a channel receives.
struct Inbox {
  std::mutex mu;
  std::vector<Msg> got;
  std::atomic<int> closes{0};
  std::atomic<std::size_t> at_close{0};

  void add(qm::Bytes d, bool text) {
    std::lock_guard lk(mu);
    got.push_back({std::string(d.begin(), d.end()), text});
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<Msg> copy() {
    std::lock_guard lk(mu);
    return got;
  }
};

// Handlers may still run while a test ends, so they share what they touch.
using InboxPtr = std::shared_ptr<Inbox>;
InboxPtr inbox() { return std::make_shared<Inbox>(); }

void attach(const InboxPtr& in, const std::shared_ptr<DataChannel>& ch) {
  ch->on_message([in](qm::Bytes d, bool text) -> qm::Task<void> {
    in->add(std::move(d), text);
    co_return;
  });
  ch->on_close([in] {
    in->at_close = in->size();
    ++in->closes;
  });
}

struct Pair {
  std::shared_ptr<rtc_test::MemEnd> host_end, viewer_end;
  std::shared_ptr<SctpAssociation> host, viewer;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> host_channels;

  std::shared_ptr<DataChannel> host_channel(std::size_t i = 0) {
    std::lock_guard lk(mu);
    return i < host_channels.size() ? host_channels[i] : nullptr;
  }
};

struct Sctp : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(4));

  // The host keeps every channel the viewer opens; `attach` (if given) sets
  // the channel's handlers inside the data-channel handler, as the session
  // does.
  std::unique_ptr<Pair> make_pair(SctpSettings host_s = {}, SctpSettings viewer_s = {},
                                  std::function<void(const std::shared_ptr<DataChannel>&)> attach = {}) {
    auto p = std::make_unique<Pair>();
    std::tie(p->host_end, p->viewer_end) = rtc_test::MemEnd::pair(rt->executor());
    host_s.dtls_client = true;
    viewer_s.dtls_client = false;
    auto h = SctpAssociation::start(rt->executor(), p->host_end, host_s);
    auto v = SctpAssociation::start(rt->executor(), p->viewer_end, viewer_s);
    EXPECT_TRUE(h && v);
    if (!h || !v) return nullptr;
    p->host = *h;
    p->viewer = *v;
    Pair* raw = p.get();
    p->host->on_data_channel([raw, attach](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
      if (attach) attach(ch);
      std::lock_guard lk(raw->mu);
      raw->host_channels.push_back(ch);
      co_return;
    });
    return p;
  }

  std::shared_ptr<DataChannel> open(Pair& p, DataChannelInit init = DataChannelInit("vell-input")) {
    auto r = rt->block_on(p.viewer->open_channel(init));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : nullptr;
  }

  qm::Result<void> send(const std::shared_ptr<DataChannel>& ch, std::string s) {
    return rt->block_on(ch->send_text(std::move(s)));
  }

  void TearDown() override {
    // Every association is gone by now; let posted work finish.
    std::this_thread::sleep_for(20ms);
  }
};

TEST(Dcep, OpenRoundTripsAndRefusesMalformedMessages) {
  using rtc::Reliability;
  std::vector<DataChannelInit> cases = {
      // label, protocol, ordered, reliability, its value, priority
      DataChannelInit("vell-input"),
      DataChannelInit("", "json", false),
      DataChannelInit("r", "", true, Reliability::max_retransmits, 3),
      DataChannelInit("t", "", false, Reliability::max_lifetime, 1500, 512),
      DataChannelInit(std::string(300, 'x'), "\xc3\xa9"),
  };
  for (const auto& c : cases) {
    auto d = rtc::dcep::decode_open(rtc::dcep::encode_open(c));
    ASSERT_TRUE(d) << c.label;
    EXPECT_EQ(*d, c);
  }
  auto good = rtc::dcep::encode_open(DataChannelInit("abc", "p"));
  qm::Bytes short_header(good.begin(), good.begin() + 11);
  qm::Bytes cut_label(good.begin(), good.end() - 2);
  qm::Bytes not_open = good;
  not_open[0] = rtc::dcep::kAck;
  for (const auto& bad : {short_header, cut_label, not_open, qm::Bytes{}})
    EXPECT_FALSE(rtc::dcep::decode_open(bad).has_value());
  // An unknown channel type is still accepted, as reliable.
  qm::Bytes odd_type = good;
  odd_type[1] = 0x85;
  auto d = rtc::dcep::decode_open(odd_type);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reliability, Reliability::reliable);
  EXPECT_FALSE(d->ordered);
}

TEST_F(Sctp, ViewerOpensChannelAndEveryMessageKindCrossesBothWays) {
  auto host_in = inbox(), viewer_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) { attach(host_in, ch); });
  ASSERT_TRUE(p);
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  attach(viewer_in, ch);
  ASSERT_TRUE(wait_until([&] { return p->host_channel() != nullptr; }));
  auto hc = p->host_channel();
  EXPECT_EQ(hc->label(), "vell-input");
  EXPECT_EQ(hc->stream_id(), ch->stream_id());
  EXPECT_EQ(ch->stream_id() % 2, 1) << "the DTLS server opens on odd streams";
  EXPECT_TRUE(hc->is_open());
  EXPECT_TRUE(ch->is_open());

  // Text, empty text, binary, empty binary: payload and kind survive.
  struct Case {
    std::string data;
    bool text;
  } cases[] = {{"{\"t\":\"ping\",\"n\":1}", true}, {"", true}, {std::string("\0\1\2", 3), false}, {"", false}};
  for (const auto& c : cases) {
    auto r = c.text ? rt->block_on(ch->send_text(c.data))
                    : rt->block_on(ch->send_binary(qm::Bytes(c.data.begin(), c.data.end())));
    ASSERT_TRUE(r) << r.error().text;
  }
  ASSERT_TRUE(wait_until([&] { return host_in->size() == 4; }));
  auto got = host_in->copy();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].data, cases[i].data) << i;
    EXPECT_EQ(got[i].text, cases[i].text) << i;
  }
  ASSERT_TRUE(send(hc, "{\"t\":\"pong\",\"n\":1}"));
  ASSERT_TRUE(wait_until([&] { return viewer_in->size() == 1; }));
  EXPECT_EQ(viewer_in->copy()[0].data, "{\"t\":\"pong\",\"n\":1}");
  p->viewer->close();
  p->host->close();
}

TEST_F(Sctp, AnyLabelProtocolAndReliabilityIsAccepted) {
  auto host_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) { attach(host_in, ch); });
  ASSERT_TRUE(p);
  DataChannelInit init("whatever \xe2\x9c\x93", "custom", false, rtc::Reliability::max_retransmits, 0);
  auto ch = open(*p, init);
  ASSERT_TRUE(ch);
  auto second = open(*p, DataChannelInit("", "", true, rtc::Reliability::max_lifetime, 100));
  ASSERT_TRUE(second);
  EXPECT_NE(second->stream_id(), ch->stream_id());
  ASSERT_TRUE(wait_until([&] { return p->host_channel(1) != nullptr; }));
  EXPECT_EQ(p->host_channel(0)->options(), init);
  EXPECT_EQ(p->host_channel(1)->options().reliability, rtc::Reliability::max_lifetime);
  ASSERT_TRUE(send(ch, "a"));
  ASSERT_TRUE(wait_until([&] { return host_in->size() == 1; }));
  p->viewer->close();
  p->host->close();
}

// Ten thousand messages each way at once, the host echoing every message
// from its handler (which first yields, as real handlers do). With loss in
// the pipe SCTP's retransmissions must still give order and completeness.
class Ordered : public Sctp, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Ordered, TenThousandMessagesArriveInOrderBehindAsyncHandlers) {
  constexpr int kCount = 10000;
  struct Counts {
    std::atomic<int> in_handler{0}, overlap{0};
  };
  auto counts = std::make_shared<Counts>();
  auto host_in = inbox(), viewer_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) {
    std::weak_ptr<DataChannel> w = ch;
    ch->on_message([counts, host_in, w](qm::Bytes d, bool text) -> qm::Task<void> {
      if (counts->in_handler.fetch_add(1) != 0) ++counts->overlap;
      co_await qm::asio::post(co_await qm::asio::this_coro::executor, qm::asio::use_awaitable);
      host_in->add(d, text);
      counts->in_handler.fetch_sub(1);
      if (auto c = w.lock()) (void)co_await c->send_text(std::string(d.begin(), d.end()));
    });
  });
  ASSERT_TRUE(p);
  p->host_end->drop_every = GetParam();
  p->viewer_end->drop_every = GetParam();
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  attach(viewer_in, ch);
  auto sent = rt->block_on([&]() -> qm::Task<int> {
    int ok = 0;
    for (int i = 0; i < kCount; ++i)
      if (co_await ch->send_text(std::to_string(i))) ++ok;
    co_return ok;
  }());
  EXPECT_EQ(sent, kCount);
  ASSERT_TRUE(wait_until([&] { return viewer_in->size() == kCount; }, 60s))
      << "host got " << host_in->size() << ", viewer got " << viewer_in->size();
  EXPECT_EQ(counts->overlap.load(), 0) << "a message was handed over while the previous one was still being handled";
  auto h = host_in->copy(), v = viewer_in->copy();
  ASSERT_EQ(h.size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(h[i].data, std::to_string(i)) << "host, position " << i;
    ASSERT_EQ(v[i].data, std::to_string(i)) << "viewer, position " << i;
  }
  p->viewer->close();
  p->host->close();
}

INSTANTIATE_TEST_SUITE_P(Loss, Ordered, ::testing::Values(0u, 23u));

TEST_F(Sctp, LargestMessagePassesAndLargerOnesAreRefusedWhileTheChannelGoesOn) {
  auto host_in = inbox(), viewer_in = inbox();
  SctpSettings host_s{.max_message_size = 65536};
  // The viewer believes the host takes far more, so it really sends them.
  SctpSettings viewer_s{.peer_max_message_size = 1 << 20};
  auto p = make_pair(host_s, viewer_s, [&](const std::shared_ptr<DataChannel>& ch) { attach(host_in, ch); });
  ASSERT_TRUE(p);
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  attach(viewer_in, ch);

  std::string big(65536, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(send(ch, big));
  // Just over the limit, and far over it (delivered by SCTP in pieces).
  ASSERT_TRUE(send(ch, std::string(65537, 'y')));
  ASSERT_TRUE(send(ch, std::string(200000, 'z')));
  ASSERT_TRUE(send(ch, "after"));
  ASSERT_TRUE(wait_until([&] { return host_in->size() == 2; }));
  auto got = host_in->copy();
  EXPECT_EQ(got[0].data, big);
  EXPECT_EQ(got[1].data, "after");
  EXPECT_EQ(p->host->stats().refused_messages, 2u);
  EXPECT_TRUE(p->host->is_connected());

  // The host itself will not send more than the viewer's advertised size.
  auto hc = p->host_channel();
  auto too_big = rt->block_on(hc->send_text(std::string(65537, 'q')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, qm::ErrorKind::invalid_data);
  ASSERT_TRUE(send(hc, "still here"));
  ASSERT_TRUE(wait_until([&] { return viewer_in->size() == 1; }));
  EXPECT_EQ(viewer_in->copy()[0].data, "still here");
  p->viewer->close();
  p->host->close();
}

// A handler that does not finish holds the whole backlog back: the host
// stops reading, the receive window closes, the viewer's sends wait, and
// memory stays bounded. Releasing the handler lets everything through.
TEST_F(Sctp, SlowHandlerHoldsThePeerBackWithBoundedBuffering) {
  constexpr int kCount = 4000;
  qm::Chan<int> gate(rt->executor());
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto host_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) {
    ch->on_message([gate, entered, host_in](qm::Bytes d, bool text) -> qm::Task<void> {
      ++*entered;
      co_await gate.recv();  // waits until the gate is closed
      host_in->add(std::move(d), text);
    });
  });
  ASSERT_TRUE(p);
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  std::atomic<int> sent{0};
  auto sender = [&]() -> qm::Task<bool> {
    std::string pad(1000, '.');
    for (int i = 0; i < kCount; ++i) {
      if (!co_await ch->send_text(std::to_string(i) + pad)) co_return false;
      ++sent;
    }
    co_return true;
  };
  auto done = qm::asio::co_spawn(rt->io(), sender(), qm::asio::use_future);

  // Once the host has stopped reading, the sender all but stops (SCTP's
  // zero-window probes still let a trickle through).
  ASSERT_TRUE(wait_until([&] { return p->host->stats().reading_paused; }, 20s));
  std::this_thread::sleep_for(300ms);
  int before = sent.load();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(sent.load() - before, 50);
  EXPECT_LT(sent.load(), kCount);
  EXPECT_EQ(entered->load(), 1) << "the next message came before the handler finished";
  auto st = p->host->stats();
  EXPECT_TRUE(st.reading_paused);
  EXPECT_LE(st.queued_bytes, 600u * 1024);

  gate.close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(wait_until([&] { return host_in->size() == kCount; }, 30s));
  auto got = host_in->copy();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].data.substr(0, got[i].data.size() - 1000), std::to_string(i));
  EXPECT_FALSE(p->host->stats().reading_paused);
  p->viewer->close();
  p->host->close();
}

TEST_F(Sctp, SendGivesUpAtItsLimitWhenThePeerNeverReads) {
  qm::Chan<int> gate(rt->executor());
  auto p = make_pair({}, {.send_timeout = 300ms}, [&](const std::shared_ptr<DataChannel>& ch) {
    ch->on_message([gate](qm::Bytes, bool) -> qm::Task<void> { co_await gate.recv(); });
  });
  ASSERT_TRUE(p);
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  auto r = rt->block_on([&]() -> qm::Task<qm::Result<void>> {
    std::string pad(60000, '.');
    for (int i = 0; i < 500; ++i) {
      auto s = co_await ch->send_text(pad);
      if (!s) co_return s;
    }
    co_return qm::ok();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qm::ErrorKind::timed_out);
  gate.close();
  p->viewer->close();
  p->host->close();
}

// Either side closes; messages sent before the close still arrive, both ends
// see the close, later sends fail, and the association carries a new channel.
class CloseSide : public Sctp, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseSide, ClosingEitherSideEndsTheChannelCleanly) {
  bool host_closes = GetParam();
  auto host_in = inbox(), viewer_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) { attach(host_in, ch); });
  ASSERT_TRUE(p);
  auto ch = open(*p);
  ASSERT_TRUE(ch);
  attach(viewer_in, ch);
  ASSERT_TRUE(wait_until([&] { return p->host_channel() != nullptr; }));
  auto hc = p->host_channel();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(ch, "v" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(hc, "h" + std::to_string(i)));
  (host_closes ? hc : ch)->close();
  ASSERT_TRUE(wait_until([&] { return host_in->closes == 1 && viewer_in->closes == 1; }))
      << host_in->closes << " " << viewer_in->closes;
  EXPECT_EQ(host_in->at_close.load(), 200u);
  EXPECT_EQ(viewer_in->at_close.load(), 50u);
  EXPECT_EQ(hc->state(), DataChannel::State::closed);
  EXPECT_EQ(ch->state(), DataChannel::State::closed);
  for (auto& c : {hc, ch}) {
    auto r = rt->block_on(c->send_text("late"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qm::ErrorKind::closed);
  }
  EXPECT_TRUE(wait_until([&] { return p->host->stats().channels == 0 && p->viewer->stats().channels == 0; }));

  auto again = open(*p);
  ASSERT_TRUE(again);
  ASSERT_TRUE(send(again, "again"));
  ASSERT_TRUE(wait_until([&] { return host_in->size() == 201; }));
  EXPECT_EQ(host_in->copy().back().data, "again");
  p->viewer->close();
  p->host->close();
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseSide, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "host" : "viewer"; });

// The association ends in three ways; each ends the channels on both sides
// and leaves another association untouched.
class AssociationEnd : public Sctp, public ::testing::WithParamInterface<int> {};

TEST_P(AssociationEnd, EndingOneAssociationEndsItsChannelsOnly) {
  auto host_in = inbox(), viewer_in = inbox(), other_in = inbox();
  auto p = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) { attach(host_in, ch); });
  auto other = make_pair({}, {}, [&](const std::shared_ptr<DataChannel>& ch) { attach(other_in, ch); });
  ASSERT_TRUE(p && other);
  auto ch = open(*p);
  auto och = open(*other);
  ASSERT_TRUE(ch && och);
  attach(viewer_in, ch);
  auto viewer_assoc_closed = std::make_shared<std::atomic<int>>(0);
  p->viewer->on_close([viewer_assoc_closed] { ++*viewer_assoc_closed; });
  ASSERT_TRUE(wait_until([&] { return p->host_channel() != nullptr; }));

  switch (GetParam()) {
    case 0: p->host->close(); break;
    case 1: p->host.reset(); break;
    case 2: p->host_end->cut(); break;
  }
  ASSERT_TRUE(wait_until([&] { return viewer_in->closes == 1 && host_in->closes == 1; }));
  EXPECT_TRUE(wait_until([&] { return *viewer_assoc_closed == 1; }));
  auto r = rt->block_on(ch->send_text("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qm::ErrorKind::closed);

  ASSERT_TRUE(send(och, "still"));
  ASSERT_TRUE(wait_until([&] { return other_in->size() == 1; }));
  p.reset();
  ASSERT_TRUE(send(och, "fine"));
  ASSERT_TRUE(wait_until([&] { return other_in->size() == 2; }));
  other->viewer->close();
  other->host->close();
}

INSTANTIATE_TEST_SUITE_P(Ways, AssociationEnd, ::testing::Values(0, 1, 2), [](const auto& i) {
  return std::string(i.param == 0 ? "close" : i.param == 1 ? "release" : "transport_cut");
});

}  // namespace
