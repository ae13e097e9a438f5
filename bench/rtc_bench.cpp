// Cost of sending one H.264 frame through the WebRTC layer: split into RTP
// packets (FU-A), protect each with SRTP, keep it for resending, and hand it
// to the packet connection. Frame sizes are those of a 1920x1080 stream at
// 30 frames a second; the connection either discards (the layer alone), is
// a bare UDP socket on 127.0.0.1 (the layer plus the system's send), or is
// the ICE agent's connection over its own UDP socket, with that socket's
// receive loop waiting on another thread and the viewer's feedback arriving
// on it, as a live session sends.
//
//   rtc_bench [--busy N] [--pace MS] [--frame BYTES] [--viewer-port PORT]
//
// Run bare, the frames go out back to back, so each finds the wine server,
// the caches and the processor warm from the one before. A live session's
// frame comes after tens of milliseconds of quiet, and its viewer reads each
// datagram; to time a frame as a live session sends it, space the frames
// (--pace 33), give the live frame's size (--frame, from the host's report),
// and let the ICE connection send to a viewer that reads, outside wine
// (--viewer-port, e.g. python3 -c "import socket; s = socket.socket(2, 2);
// s.bind(('127.0.0.1', 47000)); [s.recv(2048) for _ in iter(int, 1)]").
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ice/agent_transport.hpp"
#include "ice/candidate.hpp"
#include "ice/net.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sender.hpp"
#include "rtc/track.hpp"

using namespace rtc;
using Clock = std::chrono::steady_clock;

namespace {

int g_pace_ms = 0;
std::uint16_t g_viewer_port = 0;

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

// The live path: AgentConn -> local candidate -> the agent's UdpConn. A
// second thread runs the socket's receive loop, and a viewer socket sends a
// small feedback datagram every few milliseconds, as a browser's reports do.
class IcePath {
 public:
  explicit IcePath(qm::asio::io_context& io) : io_(io), viewer_(io, {qm::asio::ip::make_address("127.0.0.1"), 0}) {
    auto net = ice::new_real_net(io.get_executor());
    sock_ = std::move(*net->bind_udp({qm::asio::ip::make_address("127.0.0.1"), 0}));
    auto here = *sock_->local_addr();
    ice::CandidateHostConfig lc;
    lc.base.network = "udp";
    lc.base.address = "127.0.0.1";
    lc.base.port = here.port();
    lc.base.component = 1;
    lc.base.conn = sock_;
    ice::CandidateHostConfig rc;
    rc.base.network = "udp";
    rc.base.address = "127.0.0.1";
    rc.base.port = g_viewer_port ? g_viewer_port : viewer_.local_endpoint().port();
    rc.base.component = 1;
    auto l = ice::candidate::new_candidate_handle(std::move(*ice::candidate::new_host_candidate(std::move(lc))));
    auto r = ice::candidate::new_candidate_handle(std::move(*ice::candidate::new_host_candidate(std::move(rc))));
    conn_ = std::make_shared<ice::AgentConn>();
    conn_->selected_.store(std::make_shared<ice::CandidatePair>(l, r, false));
    here_ = here;
    viewer_.non_blocking(true);
    qm::asio::co_spawn(io, read_loop(sock_, received_), qm::asio::detached);
    guard_.emplace(io.get_executor());
    reader_ = std::thread([this] { io_.run(); });
    feedback_ = std::thread([this] {
      std::uint8_t fb[80] = {0x8f, 205, 0, 19};
      while (!stop_.load()) {
        boost::system::error_code ec;
        viewer_.send_to(qm::asio::buffer(fb, sizeof fb), here_, 0, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~IcePath() {
    stop_ = true;
    feedback_.join();
    qm::asio::co_spawn(io_, sock_->close(), qm::asio::detached);
    guard_.reset();
    reader_.join();
  }
  ice::PacketConnPtr conn() const { return conn_; }
  std::size_t received() const { return received_.load(); }

 private:
  static qm::Task<void> read_loop(ice::PacketConnPtr s, std::atomic<std::size_t>& got) {
    std::vector<std::uint8_t> buf(1500);
    while (true) {
      auto r = co_await s->recv_from(buf);
      if (!r) co_return;
      got++;
    }
  }
  qm::asio::io_context& io_;
  qm::asio::ip::udp::socket viewer_;
  qm::asio::ip::udp::endpoint here_;
  ice::PacketConnPtr sock_;
  std::shared_ptr<ice::AgentConn> conn_;
  std::optional<qm::asio::executor_work_guard<qm::asio::io_context::executor_type>> guard_;
  std::thread reader_, feedback_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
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
    double us = 0;
    for (int i = 0; i < frames; ++i) {
      if (g_pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_pace_ms));
      auto t0 = Clock::now();
      Sample s{aus[i % aus.size()], std::chrono::nanoseconds(33'333'333)};
      (void)co_await core.write(std::move(s));
      us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    co_return us;
  };
  auto fut = qm::asio::co_spawn(io, body(), qm::asio::use_future);
  io.restart();
  io.run();
  double us = fut.get();
  auto st = core.stats();
  return {us / frames, static_cast<double>(st.packets) / (frames + 10)};
}

}  // namespace

int main(int argc, char** argv) {
  // --busy N: N more threads keep making kernel calls while the frames go
  // out, as a live host's capture, encoder and timers do. Under Wine each
  // of those calls, and each datagram sent, is a round trip to the one wine
  // server, so this shows what a loaded server does to the send.
  int busy_threads = 0;
  std::size_t frame_bytes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    int v = std::max(0, std::atoi(argv[i + 1]));
    if (a == "--busy") busy_threads = v;
    else if (a == "--pace") g_pace_ms = v;
    else if (a == "--frame") frame_bytes = static_cast<std::size_t>(v);
    else if (a == "--viewer-port") g_viewer_port = static_cast<std::uint16_t>(v);
  }
  // The one-time cost the host pays at start-up rather than in a viewer's set-up.
  auto t_init = Clock::now();
  if (!srtp_startup()) {
    std::printf("libsrtp did not start\n");
    return 1;
  }
  std::printf("libsrtp start-up (once per process): %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t_init).count());
  qm::asio::io_context io;
  std::atomic<bool> busy_stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < busy_threads; ++i)
    busy.emplace_back([&] {
#ifdef _WIN32
      HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      while (!busy_stop.load()) WaitForSingleObject(e, 0);
      CloseHandle(e);
#else
      while (!busy_stop.load()) std::this_thread::yield();
#endif
    });
  struct Case {
    std::string name;
    std::size_t size;
    bool key;
  };
  std::vector<Case> cases = {
      {"key frame 250 KB", 250'000, true},
      {"frame 42 KB (10 Mbit/s average)", 42'000, false},
      {"frame 17 KB (4 Mbit/s average)", 17'000, false},
      {"frame 2 KB (still screen)", 2'000, false},
  };
  if (frame_bytes > 0) cases.push_back({"frame of " + std::to_string(frame_bytes) + " bytes", frame_bytes, false});
  std::printf("1920x1080 at 30 frames/s: budget 33.3 ms per frame\n");
  if (busy_threads > 0) std::printf("%d more threads busy in kernel calls\n", busy_threads);
  if (g_pace_ms > 0) std::printf("one frame each %d ms\n", g_pace_ms);
  if (g_viewer_port > 0) std::printf("the ICE connection sends to 127.0.0.1:%u\n", unsigned{g_viewer_port});
  for (auto prof : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm}) {
    if (!srtp_profile_available(prof)) {
      std::printf("\n%s: not available in this libsrtp build\n", prof == SrtpProfile::aead_aes_128_gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
      continue;
    }
    std::printf("\n%s\n", prof == SrtpProfile::aead_aes_128_gcm ? "SRTP AEAD_AES_128_GCM" : "SRTP AES128_CM_SHA1_80");
    for (auto& c : cases) {
      int frames = g_pace_ms > 0 ? (c.size > 100'000 ? 30 : 90) : c.size > 100'000 ? 300 : 2000;
      auto null_r = run(io, std::make_shared<NullConn>(), prof, c.size, c.key, frames);
      auto udp_r = run(io, std::make_shared<LoopbackConn>(io), prof, c.size, c.key, frames);
      Result ice_r;
      {
        qm::asio::io_context rx;
        IcePath live(rx);
        ice_r = run(io, live.conn(), prof, c.size, c.key, frames);
      }
      std::printf("  %-34s %5.0f packets  layer %8.1f us/frame  with UDP send %8.1f us/frame (%.2f%% of the budget)"
                  "  through the ICE connection %8.1f us/frame\n",
                  c.name.c_str(), null_r.packets_per_frame, null_r.us_per_frame, udp_r.us_per_frame,
                  udp_r.us_per_frame / 33'333.3 * 100, ice_r.us_per_frame);
    }
  }
  busy_stop = true;
  for (auto& t : busy) t.join();
  return 0;
}
