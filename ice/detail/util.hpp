#pragma once
// Gathering helpers: which local addresses to use, binding inside a port
// range, and asking a STUN server for this host's reflexive address.
#include <chrono>
#include <cstdint>
#include <vector>

#include "ice/agent_config.hpp"
#include "ice/error.hpp"
#include "ice/net.hpp"

namespace ice {

inline constexpr auto kStunGatherTimeout = std::chrono::seconds(5);

namespace util {

std::vector<IpAddr> local_interfaces(const Net& net, const InterfaceFilter& interface_filter,
                                     const IpFilter& ip_filter, const std::vector<NetworkType>& network_types);
IceResult<PacketConnPtr> listen_udp_in_port_range(Net& net, std::uint16_t port_max, std::uint16_t port_min,
                                                  const SocketAddr& local);
qm::Task<IceResult<SocketAddr>> get_xormapped_addr(PacketConnPtr conn, SocketAddr server, Duration deadline,
                                                   qm::Clock& clock);

}  // namespace util
}  // namespace ice
