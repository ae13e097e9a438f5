#include "ice/vnet.hpp"

#include <algorithm>

#include "base/channel.hpp"

namespace ice {
namespace asio = boost::asio;

struct VNet::Socket {
  int host = 0;
  SocketAddr local;
  bool reuse = false;
  std::vector<IpAddr> groups;
  qm::Chan<Datagram> inbox{asio::any_io_executor{}};
};

namespace {

bool same_family(const IpAddr& a, const IpAddr& b) { return a.is_v4() == b.is_v4(); }

IpAddr plain(const IpAddr& a) {
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes());
  return a;
}

class SimConn final : public PacketConn {
 public:
  SimConn(std::shared_ptr<VNet> net, std::shared_ptr<VNet::Socket> s) : net_(std::move(net)), s_(std::move(s)) {}
  ~SimConn() override { shut(); }

  qm::Task<qm::Result<void>> connect(SocketAddr to) override {
    std::lock_guard lk(mu_);
    remote_ = to;
    co_return qm::ok();
  }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return r->first;
  }
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    auto d = co_await s_->inbox.recv();
    if (!d) co_return qm::fail(qm::ErrorKind::closed, "udp socket closed");
    std::size_t n = std::min(buf.size(), d->data.size());
    std::copy_n(d->data.begin(), n, buf.begin());
    co_return std::pair{n, d->from};
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t> data) override {
    std::optional<SocketAddr> to;
    {
      std::lock_guard lk(mu_);
      to = remote_;
    }
    if (!to) co_return qm::fail("udp socket not connected");
    co_return co_await send_to(data, *to);
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return qm::fail(qm::ErrorKind::closed, "udp socket closed");
    }
    net_->send(*s_, to, std::vector<std::uint8_t>(data.begin(), data.end()));
    co_return data.size();
  }
  qm::Result<SocketAddr> local_addr() const override { return s_->local; }
  std::optional<SocketAddr> remote_addr() const override {
    std::lock_guard lk(mu_);
    return remote_;
  }
  qm::Task<qm::Result<void>> close() override {
    shut();
    co_return qm::ok();
  }

 private:
  void shut() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    net_->unbind(s_.get());
    s_->inbox.close();
  }
  std::shared_ptr<VNet> net_;
  std::shared_ptr<VNet::Socket> s_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<SocketAddr> remote_;
};

class SimNet final : public Net {
 public:
  SimNet(std::shared_ptr<VNet> net, int host, std::vector<NetInterface> ifaces)
      : net_(std::move(net)), host_(host), ifaces_(std::move(ifaces)) {}

  std::vector<NetInterface> interfaces() const override { return ifaces_; }

  IceResult<PacketConnPtr> bind_udp(const SocketAddr& local) override {
    ICE_TRY(auto s, net_->bind(host_, local, false));
    return PacketConnPtr(std::make_shared<SimConn>(net_, s));
  }

  qm::Task<IceResult<std::vector<IpAddr>>> resolve(std::string host, std::uint16_t) override {
    if (auto ip = parse_ip(host)) co_return std::vector<IpAddr>{*ip};
    auto v = net_->lookup(host);
    if (v.empty()) co_return ice_fail(IceErrorCode::Util, "could not resolve " + host);
    co_return v;
  }

  IceResult<PacketConnPtr> open_mdns(const SocketAddr& local) override {
    auto r = net_->bind(host_, local, true);
    if (!r) return ice_fail(IceErrorCode::Mdns, r.error().display());
    net_->join(r->get(), asio::ip::make_address("224.0.0.251"));
    return PacketConnPtr(std::make_shared<SimConn>(net_, *r));
  }

  bool is_simulated() const override { return true; }

 private:
  std::shared_ptr<VNet> net_;
  int host_;
  std::vector<NetInterface> ifaces_;
};

}  // namespace

std::shared_ptr<VNet> VNet::create() { return std::shared_ptr<VNet>(new VNet()); }

int VNet::add_nat(IpAddr public_ip, Filtering filtering, int outer_realm) {
  std::lock_guard lk(mu_);
  Nat n;
  n.public_ip = public_ip;
  n.filtering = filtering;
  n.outer = outer_realm;
  n.inner = realms_++;
  nats_.push_back(std::move(n));
  return nats_.back().inner;
}

NetPtr VNet::add_host(std::vector<NetInterface> ifaces, int realm) {
  ifaces.insert(ifaces.begin(), NetInterface{"lo", {{asio::ip::make_address("127.0.0.1"), 8},
                                                    {asio::ip::make_address("::1"), 128}}});
  int id;
  {
    std::lock_guard lk(mu_);
    id = static_cast<int>(hosts_.size());
    hosts_.push_back(Host{realm, ifaces, 49152});
  }
  return std::make_shared<SimNet>(shared_from_this(), id, std::move(ifaces));
}

void VNet::add_name(std::string name, IpAddr ip) {
  std::lock_guard lk(mu_);
  names_[std::move(name)].push_back(ip);
}

std::vector<IpAddr> VNet::lookup(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  return it == names_.end() ? std::vector<IpAddr>{} : it->second;
}

std::uint64_t VNet::delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}
std::uint64_t VNet::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

bool VNet::host_has(const Host& h, const IpAddr& ip) const {
  for (auto& i : h.ifaces)
    for (auto& [a, len] : i.addrs)
      if (plain(a) == plain(ip)) return true;
  return false;
}

IceResult<std::shared_ptr<VNet::Socket>> VNet::bind(int host, SocketAddr local, bool reuse) {
  std::lock_guard lk(mu_);
  Host& h = hosts_[static_cast<std::size_t>(host)];
  IpAddr ip = plain(local.address());
  if (!ip.is_unspecified() && !host_has(h, ip))
    return ice_fail(IceErrorCode::Util, "cannot assign requested address");
  std::erase_if(sockets_, [](auto& w) { return w.expired(); });
  auto clash = [&](std::uint16_t port) {
    for (auto& w : sockets_) {
      auto s = w.lock();
      if (!s || s->host != host || s->local.port() != port || !same_family(s->local.address(), ip)) continue;
      if (s->local.address().is_unspecified() || ip.is_unspecified() || plain(s->local.address()) == ip) {
        if (!(reuse && s->reuse)) return true;
      }
    }
    return false;
  };
  std::uint16_t port = local.port();
  if (port == 0) {
    for (int tries = 0; tries < 16384; ++tries) {
      std::uint16_t p = h.next_port;
      h.next_port = h.next_port == 65535 ? 49152 : static_cast<std::uint16_t>(h.next_port + 1);
      if (!clash(p)) {
        port = p;
        break;
      }
    }
    if (port == 0) return ice_fail(IceErrorCode::Util, "no free port");
  } else if (clash(port)) {
    return ice_fail(IceErrorCode::Util, "address already in use");
  }
  auto s = std::make_shared<Socket>();
  s->host = host;
  s->local = SocketAddr(ip, port);
  s->reuse = reuse;
  sockets_.push_back(s);
  return s;
}

void VNet::unbind(const Socket* s) {
  std::lock_guard lk(mu_);
  std::erase_if(sockets_, [s](auto& w) {
    auto x = w.lock();
    return !x || x.get() == s;
  });
}

void VNet::join(Socket* s, IpAddr group) {
  std::lock_guard lk(mu_);
  s->groups.push_back(group);
}

IpAddr VNet::source_ip(const Host& h, const SocketAddr& bound, const IpAddr& to) const {
  if (!bound.address().is_unspecified()) return bound.address();
  bool want_loop = is_loopback(to);
  for (auto& i : h.ifaces)
    for (auto& [a, len] : i.addrs)
      if (same_family(a, to) && is_loopback(a) == want_loop) return plain(a);
  return bound.address();
}

bool VNet::deliver(const std::shared_ptr<Socket>& s, SocketAddr src, const std::vector<std::uint8_t>& data) {
  if (!s->inbox.send(Datagram{data, src})) return false;
  ++delivered_;
  return true;
}

void VNet::send(const Socket& from, SocketAddr to, std::vector<std::uint8_t> data) {
  std::lock_guard lk(mu_);
  const Host& h = hosts_[static_cast<std::size_t>(from.host)];
  SocketAddr src(source_ip(h, from.local, to.address()), from.local.port());
  route(h.realm, from.host, src, SocketAddr(plain(to.address()), to.port()), data, 0);
}

void VNet::route(int realm, int from_host, SocketAddr src, SocketAddr dst, const std::vector<std::uint8_t>& data,
                 int depth) {
  if (depth > 8) {
    ++dropped_;
    return;
  }
  const IpAddr& ip = dst.address();
  auto matches = [&](const Socket& s, int host) {
    return s.host == host && s.local.port() == dst.port() && same_family(s.local.address(), ip) &&
           (s.local.address().is_unspecified() || s.local.address() == ip);
  };
  if (ip.is_v4() && ip.to_v4().is_multicast()) {
    bool any = false;
    for (auto& w : sockets_) {
      auto s = w.lock();
      if (!s || hosts_[static_cast<std::size_t>(s->host)].realm != realm || s->local.port() != dst.port()) continue;
      if (std::find(s->groups.begin(), s->groups.end(), ip) == s->groups.end()) continue;
      any |= deliver(s, src, data);
    }
    if (!any) ++dropped_;
    return;
  }
  if (is_loopback(ip)) {
    for (auto& w : sockets_)
      if (auto s = w.lock(); s && matches(*s, from_host)) {
        deliver(s, src, data);
        return;
      }
    ++dropped_;
    return;
  }
  for (std::size_t hi = 0; hi < hosts_.size(); ++hi) {
    if (hosts_[hi].realm != realm || !host_has(hosts_[hi], ip)) continue;
    for (auto& w : sockets_)
      if (auto s = w.lock(); s && matches(*s, static_cast<int>(hi))) {
        deliver(s, src, data);
        return;
      }
    ++dropped_;
    return;
  }
  // Towards a NAT's public side from its outer realm.
  for (auto& n : nats_) {
    if (n.outer != realm || n.public_ip != ip) continue;
    auto it = n.in_map.find(dst.port());
    if (it == n.in_map.end()) {
      ++dropped_;
      return;
    }
    auto& permits = n.permits[dst.port()];
    bool allowed = n.filtering == Filtering::EndpointIndependent;
    for (auto& p : permits) {
      if (n.filtering == Filtering::AddressDependent && p.address() == src.address()) allowed = true;
      if (n.filtering == Filtering::AddressPortDependent && p == src) allowed = true;
    }
    if (!allowed) {
      ++dropped_;
      return;
    }
    route(n.inner, -1, src, it->second, data, depth + 1);
    return;
  }
  // Out of a private realm through its NAT.
  if (realm > 0) {
    Nat& n = nats_[static_cast<std::size_t>(realm - 1)];
    if (!same_family(n.public_ip, ip)) {
      ++dropped_;
      return;
    }
    auto it = n.out_map.find(src);
    std::uint16_t port;
    if (it == n.out_map.end()) {
      port = n.next_port++;
      n.out_map[src] = port;
      n.in_map[port] = src;
    } else {
      port = it->second;
    }
    auto& permits = n.permits[port];
    if (std::find(permits.begin(), permits.end(), dst) == permits.end()) permits.push_back(dst);
    route(n.outer, -1, SocketAddr(n.public_ip, port), dst, data, depth + 1);
    return;
  }
  ++dropped_;
}

}  // namespace ice
