#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <map>

#include "ice/net.hpp"

namespace ice::netif {
namespace {

std::uint8_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    auto m = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
    n = std::popcount(static_cast<std::uint32_t>(m));
  } else if (mask->sa_family == AF_INET6) {
    auto& b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; ++i) n += std::popcount(static_cast<unsigned>(b[i]));
  }
  return static_cast<std::uint8_t>(n);
}

}  // namespace

std::vector<NetInterface> read_interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !(i->ifa_flags & IFF_UP)) continue;
    std::string name = i->ifa_name;
    if (!index.count(name)) {
      index[name] = out.size();
      out.push_back(NetInterface{name, {}});
    }
    if (!i->ifa_addr) continue;
    auto& iface = out[index[name]];
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      iface.addrs.emplace_back(boost::asio::ip::address_v4(b), prefix_of(i->ifa_netmask));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      iface.addrs.emplace_back(boost::asio::ip::address_v6(b, sa->sin6_scope_id), prefix_of(i->ifa_netmask));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace ice::netif
