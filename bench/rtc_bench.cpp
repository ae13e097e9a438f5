// Cost of sending one H.264 frame through the WebRTC layer: split into RTP
// packets (FU-A), protect each with SRTP, keep it for resending, and hand it
// to the packet connection. Frame sizes are those of a 1920x1080 stream at
// 30 frames a second; the connection either discards (the layer alone) or
// is a UDP socket on 127.0.0.1 (the layer plus the system's send).
#include <chrono>
#include <cstdio>
#include <random>

#include "rtc/rtp.hpp"
#include "rtc/sender.hpp"
#include "rtc/track.hpp"

using namespace rtc;
using Clock = std::chrono::steady_clock;

namespace {

class NullConn final : public ice::PacketConn {
 public:
  qm::Task<qm::Result<void>> connect(ice::SocketAddr) override { co_return qm::ok(); }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t>) override { co_return qm::fail("no"); }
  qm::Task<qm::Result<std::pair<std::size_t, ice::SocketAddr>>> recv_from(std::span<std::uint8_t>) override {
    co_return qm::fail("no");
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    bytes += d.size();
    co_return d.size();
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, ice::SocketAddr) override {
    co_return d.size();
  }
  qm::Result<ice::SocketAddr> local_addr() const override { return ice::SocketAddr(); }
  std::optional<ice::SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override { co_return qm::ok(); }
  std::size_t bytes = 0;
};

// Sends to a socket of our own on loopback that nobody reads: the kernel
// drops what does not fit, the send cost is still paid.
class LoopbackConn final : public ice::PacketConn {
 public:
  explicit LoopbackConn(qm::asio::io_context& io)
      : sink_(io, {qm::asio::ip::make_address("127.0.0.1"), 0}), sock_(io, {qm::asio::ip::make_address("127.0.0.1"), 0}) {
    sock_.connect(sink_.local_endpoint());
    sock_.non_blocking(true);
  }
  qm::Task<qm::Result<void>> connect(ice::SocketAddr) override { co_return qm::ok(); }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t>) override { co_return qm::fail("no"); }
  qm::Task<qm::Result<std::pair<std::size_t, ice::SocketAddr>>> recv_from(std::span<std::uint8_t>) override {
    co_return qm::fail("no");
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    boost::system::error_code ec;
    auto n = sock_.send(qm::asio::buffer(d.data(), d.size()), 0, ec);
    co_return ec ? 0 : n;
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, ice::SocketAddr) override {
    co_return d.size();
  }
  qm::Result<ice::SocketAddr> local_addr() const override { return ice::SocketAddr(); }
  std::optional<ice::SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override { co_return qm::ok(); }

 private:
  qm::asio::ip::udp::socket sink_;
  qm::asio::ip::udp::socket sock_;
};

// One access unit of about `size` bytes: SPS, PPS and a slice for a key
// frame, a slice alone otherwise, with bodies free of start codes.
qm::Bytes access_unit(std::size_t size, bool key, std::mt19937& g) {
  qm::Bytes s;
  auto nal = [&](std::uint8_t head, std::size_t n) {
    s.insert(s.end(), {0, 0, 0, 1, head});
    for (std::size_t i = 1; i < n; ++i) s.push_back(static_cast<std::uint8_t>(g() % 250 + 4));
  };
  if (key) {
    nal(0x67, 14);
    nal(0x68, 5);
  }
  nal(key ? 0x65 : 0x41, size);
  return s;
}

struct Result {
  double us_per_frame;
  double packets_per_frame;
};

Result run(qm::asio::io_context& io, ice::PacketConnPtr conn, SrtpProfile prof, std::size_t size, bool key, int frames) {
  auto track = std::make_shared<SampleTrack>(
      CodecCapability{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, "video", "bench");
  detail::SenderCore core(io.get_executor(), track, 0x1234, "benchcname", 1024, qm::real_clock(), default_max_payload);
  core.bind({"0", 108, 2, 9});
  auto path = std::make_shared<detail::MediaPath>();
  path->conn = conn;
  qm::Bytes key_salt(srtp_key_len(prof) + srtp_salt_len(prof), 0x3c);
  path->tx = std::move(*SrtpSession::create(prof, key_salt, SrtpSession::Direction::outbound));
  path->enqueue = [](qm::Bytes) {};
  core.set_path(path);
  std::mt19937 g(7);
  std::vector<qm::Bytes> aus;
  for (int i = 0; i < 8; ++i) aus.push_back(access_unit(size, key, g));
  auto body = [&]() -> qm::Task<double> {
    // Warm up the allocator and the caches.
    for (int i = 0; i < 10; ++i) {
      Sample s{aus[i % aus.size()], std::chrono::nanoseconds(33'333'333)};
      (void)co_await core.write(std::move(s));
    }
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      Sample s{aus[i % aus.size()], std::chrono::nanoseconds(33'333'333)};
      (void)co_await core.write(std::move(s));
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto fut = qm::asio::co_spawn(io, body(), qm::asio::use_future);
  io.restart();
  io.run();
  double us = fut.get();
  auto st = core.stats();
  return {us / frames, static_cast<double>(st.packets) / (frames + 10)};
}

}  // namespace

int main() {
  // The one-time cost the host pays at start-up rather than in a viewer's set-up.
  auto t_init = Clock::now();
  if (!srtp_startup()) {
    std::printf("libsrtp did not start\n");
    return 1;
  }
  std::printf("libsrtp start-up (once per process): %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t_init).count());
  qm::asio::io_context io;
  struct Case {
    const char* name;
    std::size_t size;
    bool key;
  } cases[] = {
      {"key frame 250 KB", 250'000, true},
      {"frame 42 KB (10 Mbit/s average)", 42'000, false},
      {"frame 17 KB (4 Mbit/s average)", 17'000, false},
      {"frame 2 KB (still screen)", 2'000, false},
  };
  std::printf("1920x1080 at 30 frames/s: budget 33.3 ms per frame\n");
  for (auto prof : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm}) {
    if (!srtp_profile_available(prof)) {
      std::printf("\n%s: not available in this libsrtp build\n", prof == SrtpProfile::aead_aes_128_gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
      continue;
    }
    std::printf("\n%s\n", prof == SrtpProfile::aead_aes_128_gcm ? "SRTP AEAD_AES_128_GCM" : "SRTP AES128_CM_SHA1_80");
    for (auto& c : cases) {
      int frames = c.size > 100'000 ? 300 : 2000;
      auto null_r = run(io, std::make_shared<NullConn>(), prof, c.size, c.key, frames);
      auto udp_r = run(io, std::make_shared<LoopbackConn>(io), prof, c.size, c.key, frames);
      std::printf("  %-34s %5.0f packets  layer %8.1f us/frame  with UDP send %8.1f us/frame (%.2f%% of the budget)\n",
                  c.name, null_r.packets_per_frame, null_r.us_per_frame, udp_r.us_per_frame,
                  udp_r.us_per_frame / 33'333.3 * 100);
    }
  }
  return 0;
}
