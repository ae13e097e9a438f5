// The sender's cost per packet, counted rather than timed: every heap
// allocation of this program goes through the counting operators below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "rtc/rtp.hpp"
#include "rtc/sender.hpp"
#include "rtc/track.hpp"

namespace {

thread_local std::size_t t_allocations = 0;

void* counted(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace rtc;

namespace {

class NullConn final : public ice::PacketConn {
 public:
  qm::Task<qm::Result<void>> connect(ice::SocketAddr) override { co_return qm::ok(); }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t>) override { co_return qm::fail("no"); }
  qm::Task<qm::Result<std::pair<std::size_t, ice::SocketAddr>>> recv_from(std::span<std::uint8_t>) override {
    co_return qm::fail("no");
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    ++sent;
    co_return d.size();
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, ice::SocketAddr) override {
    co_return d.size();
  }
  qm::Result<ice::SocketAddr> local_addr() const override { return ice::SocketAddr(); }
  std::optional<ice::SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override { co_return qm::ok(); }
  std::size_t sent = 0;
};

// One slice of about `size` bytes, its body free of start codes.
qm::Bytes slice(std::size_t size) {
  qm::Bytes s = {0, 0, 0, 1, 0x41};
  for (std::size_t i = 1; i < size; ++i) s.push_back(static_cast<std::uint8_t>(i * 7 % 250 + 4));
  return s;
}

}  // namespace

// A frame's packets are built in buffers the sender keeps from the frames
// before, in place behind their headers: what a frame allocates does not
// grow with its packets, so a large frame costs the heap no more than a
// small one.
TEST(Sender, AllocationsOfAFrameDoNotGrowWithItsPackets) {
  ASSERT_TRUE(srtp_startup());
  asio::io_context io;
  auto track = std::make_shared<SampleTrack>(
      CodecCapability{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, "video", "s");
  detail::SenderCore core(io.get_executor(), track, 0x1234, "cname", 64, qm::real_clock(), default_max_payload);
  core.bind({"0", 108, 2, 9});
  auto conn = std::make_shared<NullConn>();
  auto path = std::make_shared<detail::MediaPath>();
  path->conn = conn;
  qm::Bytes key_salt(srtp_key_len(SrtpProfile::aes128_cm_sha1_80) + srtp_salt_len(SrtpProfile::aes128_cm_sha1_80), 0x3c);
  path->tx = std::move(*SrtpSession::create(SrtpProfile::aes128_cm_sha1_80, key_salt, SrtpSession::Direction::outbound));
  path->enqueue = [](qm::Bytes) {};
  core.set_path(path);

  const qm::Bytes small = slice(3000), large = slice(45'000);
  struct Counts {
    std::size_t small_allocs = 0, large_allocs = 0, small_packets = 0, large_packets = 0;
  };
  auto body = [&]() -> qm::Task<Counts> {
    Counts c;
    // Long enough for every history slot and the spares to hold a packet.
    for (int i = 0; i < 8; ++i) (void)co_await core.write(Sample(large, std::chrono::milliseconds(33)));
    for (auto* which : {&small, &large}) {
      const std::size_t sent_before = conn->sent;
      const std::size_t allocs_before = t_allocations;
      for (int i = 0; i < 10; ++i) {
        auto r = co_await core.write(Sample(*which, std::chrono::milliseconds(33)));
        EXPECT_TRUE(r);
      }
      std::size_t allocs = t_allocations - allocs_before, packets = conn->sent - sent_before;
      if (which == &small) {
        c.small_allocs = allocs;
        c.small_packets = packets;
      } else {
        c.large_allocs = allocs;
        c.large_packets = packets;
      }
    }
    co_return c;
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  auto c = fut.get();
  ASSERT_EQ(c.small_packets, 10u * 3);
  ASSERT_EQ(c.large_packets, 10u * 39);
  // The sample's own copy and the frame's lists are per frame; a few more
  // for the larger lists are allowed, one per packet is not.
  EXPECT_LE(c.large_allocs, c.small_allocs + 10 * 3) << c.small_allocs << " against " << c.large_allocs;
}
