#include "ice/net.hpp"

#include <chrono>
#include <cstring>

#include "ice/detail/sync.hpp"
#include "base/channel.hpp"

namespace ice {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

qm::Error io_error(const boost::system::error_code& ec) { return qm::Error{ec.message(), qm::ErrorKind::other}; }

}  // namespace

UdpConn::UdpConn(udp::socket s) : sock_(std::move(s)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
}

UdpConn::~UdpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

bool UdpConn::is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::message_size || ec == asio::error::network_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

qm::Task<qm::Result<void>> UdpConn::connect(SocketAddr to) {
  std::lock_guard lk(mu_);
  remote_ = to;
  co_return qm::ok();
}

qm::Task<qm::Result<std::size_t>> UdpConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return r->first;
}

// Where one read receives: the caller's buffer when it holds any datagram,
// else a room of full size. The system is never handed less room than a
// datagram can take. Windows reports a datagram cut to the buffer as an
// error when the receive is started, yet still queues its completion, so
// asio would finish that receive twice and its operation would be freed
// while the system still owns it.
class UdpConn::Room {
 public:
  Room(UdpConn& c, std::span<std::uint8_t> buf) : c_(c), buf_(buf) {
    if (buf.size() >= kWholeDatagram) {
      at_ = buf;
      return;
    }
    {
      std::lock_guard lk(c_.mu_);
      if (!c_.spare_lent_) {
        if (!c_.spare_) c_.spare_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWholeDatagram);
        c_.spare_lent_ = lent_ = true;
        at_ = std::span<std::uint8_t>(c_.spare_.get(), kWholeDatagram);
        return;
      }
    }
    own_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWholeDatagram);
    at_ = std::span<std::uint8_t>(own_.get(), kWholeDatagram);
  }
  ~Room() {
    if (!lent_) return;
    std::lock_guard lk(c_.mu_);
    c_.spare_lent_ = false;
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::span<std::uint8_t> at() const { return at_; }
  // Hands a received datagram of n bytes to the caller; false when it does
  // not fit there.
  bool deliver(std::size_t n) const {
    if (n > buf_.size()) return false;
    if (at_.data() != buf_.data()) std::memcpy(buf_.data(), at_.data(), n);
    return true;
  }

 private:
  UdpConn& c_;
  std::span<std::uint8_t> buf_, at_;
  std::unique_ptr<std::uint8_t[]> own_;
  bool lent_ = false;
};

qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> UdpConn::recv_from(std::span<std::uint8_t> buf) {
  Room room(*this, buf);
  while (true) {
    SocketAddr from;
    auto token = asio::as_tuple(asio::use_awaitable);
    // The initiation runs under the lock, so it never races a close or a
    // send made from another thread on the same socket object.
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b, SocketAddr* ep) {
          std::lock_guard lk(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, sock_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(asio::error::operation_aborted, std::size_t{0});
            });
            return;
          }
          // A cancellation (the losing side of `recv || stop`) reaches the
          // socket only under the lock: asio's reactor must not cancel on a
          // descriptor that a close on another thread is tearing down.
          auto outer = asio::get_associated_cancellation_slot(handler);
          if (outer.is_connected()) {
            auto sig = std::make_shared<asio::cancellation_signal>();
            outer.assign([this, sig](asio::cancellation_type t) {
              std::lock_guard lk2(mu_);
              if (!closed_) sig->emit(t);
            });
            sock_.async_receive_from(b, *ep, asio::bind_cancellation_slot(sig->slot(), std::move(handler)));
            return;
          }
          sock_.async_receive_from(b, *ep, std::move(handler));
        },
        token, asio::buffer(room.at().data(), room.at().size()), &from);
    if (!ec) {
      if (!room.deliver(n)) continue;
      co_return std::pair{n, from};
    }
    if (ec == asio::error::operation_aborted) {
      std::lock_guard lk(mu_);
      if (closed_) co_return qm::fail(qm::ErrorKind::closed, "udp socket closed");
      co_return qm::fail(qm::ErrorKind::other, ec.message());
    }
    if (is_transient(ec)) continue;
    co_return std::unexpected(io_error(ec));
  }
}

qm::Task<qm::Result<std::size_t>> UdpConn::send(std::span<const std::uint8_t> data) {
  std::optional<SocketAddr> to;
  {
    std::lock_guard lk(mu_);
    to = remote_;
  }
  if (!to) co_return qm::fail("udp socket not connected");
  co_return co_await send_to(data, *to);
}

qm::Task<qm::Result<std::size_t>> UdpConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  std::lock_guard lk(mu_);
  if (closed_) co_return qm::fail(qm::ErrorKind::closed, "udp socket closed");
  boost::system::error_code ec;
  std::size_t n = sock_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  // A full send buffer loses the datagram, as the network could have.
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return data.size();
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

qm::Result<SocketAddr> UdpConn::local_addr() const {
  std::lock_guard lk(mu_);
  boost::system::error_code ec;
  auto ep = sock_.local_endpoint(ec);
  if (ec) return qm::fail(qm::ErrorKind::addr_not_available, ec.message());
  return ep;
}

std::optional<SocketAddr> UdpConn::remote_addr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

qm::Task<qm::Result<void>> UdpConn::close() {
  std::lock_guard lk(mu_);
  if (closed_) co_return qm::ok();
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  co_return qm::ok();
}

namespace {

class RealNet final : public Net {
 public:
  explicit RealNet(asio::any_io_executor ex) : ex_(ex), ifaces_(netif::read_interfaces()) {}

  std::vector<NetInterface> interfaces() const override { return ifaces_; }

  IceResult<PacketConnPtr> bind_udp(const SocketAddr& local) override {
    udp::socket s(ex_);
    boost::system::error_code ec;
    s.open(local.protocol(), ec);
    if (ec) return ice_fail(io_error(ec));
    sockopt::keep_socket_from_children(s);
    if (local.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
    sockopt::quiet_udp_errors(s);
    s.bind(local, ec);
    if (ec) return ice_fail(io_error(ec));
    return PacketConnPtr(std::make_shared<UdpConn>(std::move(s)));
  }

  qm::Task<IceResult<std::vector<IpAddr>>> resolve(std::string host, std::uint16_t port) override {
    if (auto ip = parse_ip(host)) co_return std::vector<IpAddr>{*ip};
    // The system resolver cannot be cancelled, so it runs on its own and the
    // caller waits at most a bounded time for its answer.
    qm::OneShot<std::vector<IpAddr>> answer(ex_);
    auto resolver = std::make_shared<udp::resolver>(ex_);
    resolver->async_resolve(host, std::to_string(port),
                            [answer, resolver](boost::system::error_code ec, udp::resolver::results_type r) {
                              std::vector<IpAddr> out;
                              if (!ec)
                                for (auto& e : r) out.push_back(e.endpoint().address());
                              answer.send(std::move(out));
                            });
    asio::steady_timer t(ex_, std::chrono::seconds(10));
    auto r = co_await (answer.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      auto& v = std::get<0>(r);
      if (v && !v->empty()) co_return std::move(*v);
    }
    co_return ice_fail(IceErrorCode::Util, "could not resolve " + host);
  }

  IceResult<PacketConnPtr> open_mdns(const SocketAddr& local) override {
    udp::socket s(ex_);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return ice_fail(io_error(ec), IceErrorCode::Mdns);
    sockopt::keep_socket_from_children(s);
    s.set_option(asio::socket_base::reuse_address(true), ec);
    s.set_option(asio::socket_base::broadcast(true), ec);
    sockopt::quiet_udp_errors(s);
    s.bind(local, ec);
    if (ec) return ice_fail(io_error(ec), IceErrorCode::Mdns);
    auto group = asio::ip::make_address_v4("224.0.0.251");
    bool joined = false;
    for (auto& i : ifaces_)
      for (auto& [a, len] : i.addrs) {
        if (!a.is_v4()) continue;
        s.set_option(asio::ip::multicast::join_group(group, a.to_v4()), ec);
        if (!ec) joined = true;
      }
    if (!joined) return ice_fail(IceErrorCode::Mdns, "mDNS: failed to join multicast group");
    return PacketConnPtr(std::make_shared<UdpConn>(std::move(s)));
  }

  bool is_simulated() const override { return false; }

 private:
  asio::any_io_executor ex_;
  std::vector<NetInterface> ifaces_;
};

}  // namespace

NetPtr new_real_net(asio::any_io_executor ex) { return std::make_shared<RealNet>(ex); }

}  // namespace ice
