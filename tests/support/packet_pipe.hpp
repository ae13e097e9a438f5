#pragma once
// Two in-memory packet connections wired to each other, with a hook that can
// drop outgoing datagrams, and a stand-in ICE transport that hands one of
// them over as if a pair had been selected.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ice/packet_conn.hpp"
#include "rtc/ice_transport.hpp"
#include "base/channel.hpp"

namespace rtc_test {

class MemConn final : public ice::PacketConn {
 public:
  using Drop = std::function<bool(std::span<const std::uint8_t>)>;
  explicit MemConn(qm::asio::any_io_executor ex) : in_(ex) {}

  static std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> pair(qm::asio::any_io_executor ex) {
    auto a = std::make_shared<MemConn>(ex);
    auto b = std::make_shared<MemConn>(ex);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  // Return true from `d` to lose that outgoing datagram.
  void set_drop(Drop d) {
    std::lock_guard lk(mu_);
    drop_ = std::move(d);
  }
  std::size_t sent() const { return sent_.load(); }

  qm::Task<qm::Result<void>> connect(ice::SocketAddr) override { co_return qm::fail("Not applicable"); }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto v = co_await in_.recv();
    if (!v) co_return qm::fail(qm::ErrorKind::closed, "Conn is closed");
    if (v->size() > buf.size()) {
      std::copy(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(buf.size()), buf.begin());
      co_return qm::fail("buffer: short");
    }
    std::copy(v->begin(), v->end(), buf.begin());
    co_return v->size();
  }
  qm::Task<qm::Result<std::pair<std::size_t, ice::SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    auto r = co_await recv(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return std::pair{*r, ice::SocketAddr()};
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    if (closed_) co_return qm::fail(qm::ErrorKind::closed, "Conn is closed");
    Drop drop;
    {
      std::lock_guard lk(mu_);
      drop = drop_;
    }
    sent_++;
    if (drop && drop(d)) co_return d.size();
    if (auto p = peer_.lock()) p->in_.send(qm::Bytes(d.begin(), d.end()));
    co_return d.size();
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, ice::SocketAddr) override {
    co_return co_await send(d);
  }
  qm::Result<ice::SocketAddr> local_addr() const override { return ice::SocketAddr(); }
  std::optional<ice::SocketAddr> remote_addr() const override { return ice::SocketAddr(); }
  qm::Task<qm::Result<void>> close() override {
    closed_ = true;
    in_.close();
    co_return qm::ok();
  }
  bool closed() const { return closed_.load(); }

 private:
  qm::Chan<qm::Bytes> in_;
  std::weak_ptr<MemConn> peer_;
  std::mutex mu_;
  Drop drop_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> sent_{0};
};

// Hands over its connection at once, as an agent would after selecting a pair.
class FakeIce final : public rtc::IceTransport {
 public:
  explicit FakeIce(std::shared_ptr<MemConn> conn) : conn_(std::move(conn)) {}

  rtc::IceCredentials local_credentials() const override { return {"hUfr", "hostpasswordhostpassword"}; }
  void set_handlers(rtc::IceHandlers h) override {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }
  qm::Task<qm::Result<void>> gather() override {
    rtc::CandidateRecord c;
    c.foundation = "1";
    c.priority = 2130706431;
    c.address = "198.18.0.1";
    c.port = 18741;
    handlers().on_candidate(c);
    handlers().on_candidate(std::nullopt);
    co_return qm::ok();
  }
  qm::Task<qm::Result<void>> add_remote_candidate(std::string line) override {
    std::lock_guard lk(mu_);
    if (line.find(" typ ") == std::string::npos) co_return qm::fail("candidate line does not parse");
    remote_.push_back(line);
    co_return qm::ok();
  }
  qm::Task<qm::Result<ice::PacketConnPtr>> connect(bool controlling, rtc::IceCredentials remote) override {
    {
      std::lock_guard lk(mu_);
      controlling_ = controlling;
      remote_creds_ = remote;
      rtc::CandidatePairRecord p;
      p.local.address = "198.18.0.1";
      p.local.port = 18741;
      p.remote.address = "198.18.0.2";
      p.remote.port = 5000;
      pair_ = p;
    }
    handlers().on_state(ice::ConnectionState::Checking);
    handlers().on_selected_pair(*selected_pair());
    handlers().on_state(ice::ConnectionState::Connected);
    co_return conn_;
  }
  std::optional<rtc::CandidatePairRecord> selected_pair() const override {
    std::lock_guard lk(mu_);
    return pair_;
  }
  qm::Task<qm::Result<void>> close() override {
    closed_ = true;
    if (close_delay_ > qm::Clock::Dur::zero()) co_await qm::real_clock().sleep_for(close_delay_);
    co_return co_await conn_->close();
  }
  void confirm_heard() override { ++confirmed_; }
  // How many received packets the layer above vouched for.
  int confirmed() const { return confirmed_.load(); }
  // An agent whose close takes this long.
  void set_close_delay(qm::Clock::Dur d) { close_delay_ = d; }

  void fire_state(ice::ConnectionState s) { handlers().on_state(s); }
  std::vector<std::string> remote_lines() const {
    std::lock_guard lk(mu_);
    return remote_;
  }
  rtc::IceCredentials remote_creds() const {
    std::lock_guard lk(mu_);
    return remote_creds_;
  }
  bool controlling() const { return controlling_; }
  bool closed() const { return closed_; }

 private:
  rtc::IceHandlers handlers() const {
    std::lock_guard lk(mu_);
    return h_;
  }
  std::shared_ptr<MemConn> conn_;
  mutable std::mutex mu_;
  rtc::IceHandlers h_;
  std::vector<std::string> remote_;
  rtc::IceCredentials remote_creds_;
  std::optional<rtc::CandidatePairRecord> pair_;
  std::atomic<bool> controlling_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> confirmed_{0};
  qm::Clock::Dur close_delay_{0};
};

}  // namespace rtc_test
