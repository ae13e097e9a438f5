#include <winsock2.h>
#include <mswsock.h>

#include "ice/net.hpp"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace ice::sockopt {

void quiet_udp_errors(boost::asio::ip::udp::socket& s) {
  if (!s.is_open()) return;
  SOCKET h = s.native_handle();
  BOOL off = FALSE;
  DWORD got = 0;
  // Without this an ICMP port-unreachable caused by an earlier send shows up
  // as WSAECONNRESET (or WSAENETRESET for TTL expiry) on the next receive.
  WSAIoctl(h, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  WSAIoctl(h, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
}

void keep_from_children(std::intptr_t native) {
  SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace ice::sockopt
