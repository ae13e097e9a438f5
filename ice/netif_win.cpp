#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "ice/net.hpp"
#include "base/text.hpp"

namespace ice::netif {

std::vector<NetInterface> read_interfaces() {
  std::vector<NetInterface> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    NetInterface iface;
    if (a->FriendlyName) {
      std::u16string w(reinterpret_cast<const char16_t*>(a->FriendlyName));
      iface.name = qm::utf16_to_utf8(w);
    } else if (a->AdapterName) {
      iface.name = a->AdapterName;
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        iface.addrs.emplace_back(boost::asio::ip::address_v4(b), static_cast<std::uint8_t>(u->OnLinkPrefixLength));
      } else if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &s6->sin6_addr, 16);
        iface.addrs.emplace_back(boost::asio::ip::address_v6(b, s6->sin6_scope_id),
                                 static_cast<std::uint8_t>(u->OnLinkPrefixLength));
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace ice::netif
