#include "ice/detail/util.hpp"

#include <algorithm>

#include "ice/random.hpp"
#include "ice/stun.hpp"

namespace ice::util {

std::vector<IpAddr> local_interfaces(const Net& net, const InterfaceFilter& interface_filter,
                                     const IpFilter& ip_filter, const std::vector<NetworkType>& network_types) {
  bool want4 = false, want6 = false;
  for (auto t : network_types) {
    if (t == NetworkType::Udp4 || t == NetworkType::Tcp4) want4 = true;
    if (t == NetworkType::Udp6 || t == NetworkType::Tcp6) want6 = true;
  }
  std::vector<IpAddr> out;
  for (auto& iface : net.interfaces()) {
    if (interface_filter && !(*interface_filter)(iface.name)) continue;
    for (auto& [ip, len] : iface.addrs) {
      bool keep = ip_filter ? (*ip_filter)(ip) : !is_loopback(ip);
      if (!keep || (ip.is_v4() ? !want4 : !want6)) continue;
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

IceResult<PacketConnPtr> listen_udp_in_port_range(Net& net, std::uint16_t port_max, std::uint16_t port_min,
                                                  const SocketAddr& local) {
  if (local.port() != 0 || (port_min == 0 && port_max == 0)) return net.bind_udp(local);
  std::uint32_t low = port_min >= 2 ? port_min : 1;
  std::uint32_t high = port_max != 0 ? port_max : 65535;
  if (high < low) return ice_fail(IceErrorCode::ErrPort);
  std::uint32_t span = high - low + 1;
  std::uint32_t start = low + random_u16() % span;
  for (std::uint32_t i = 0; i < span; ++i) {
    std::uint32_t port = start + i;
    if (port > high) port -= span;
    if (auto c = net.bind_udp(SocketAddr(local.address(), static_cast<std::uint16_t>(port)))) return c;
  }
  return ice_fail(IceErrorCode::ErrPort);
}

qm::Task<IceResult<SocketAddr>> get_xormapped_addr(PacketConnPtr conn, SocketAddr server, Duration deadline,
                                                   qm::Clock& clock) {
  stun::Builder req(stun::kMethodBinding, stun::Class::request, stun::new_transaction_id());
  auto bytes = req.bytes();
  auto sent = co_await conn->send_to(bytes, server);
  if (!sent) co_return ice_fail(sent.error(), IceErrorCode::Util);
  auto end = clock.now() + deadline;
  std::vector<std::uint8_t> buf(1280);
  while (true) {
    auto now = clock.now();
    if (now >= end) co_return ice_fail(IceErrorCode::Other, "deadline has elapsed");
    auto got = co_await qm::within(clock, end - now, conn->recv_from(buf));
    if (!got) co_return ice_fail(IceErrorCode::Other, "deadline has elapsed");
    if (!*got) co_return ice_fail(IceErrorCode::Other, got->error().text);
    auto m = stun::decode(std::span<const std::uint8_t>(buf.data(), (*got)->first));
    if (!m || m->transaction_id != req.transaction_id()) continue;
    co_return stun::xor_mapped_address(*m);
  }
}

}  // namespace ice::util
