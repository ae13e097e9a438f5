#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/tcp.hpp"
#include "platform/wide.hpp"

namespace platform::tcp {
namespace {
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

using platform::detail::system_message;
}  // namespace

qm::Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return qm::fail(system_message(rc));
  std::vector<Address> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    Address a;
    a.raw.assign(reinterpret_cast<std::uint8_t*>(p->ai_addr), reinterpret_cast<std::uint8_t*>(p->ai_addr) + p->ai_addrlen);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

qm::Result<Socket> connect(const Address& a, std::uint32_t ms) {
  start_winsock();
  const auto* sa = reinterpret_cast<const sockaddr*>(a.raw.data());
  // The host's own: no child it starts gets a copy.
  SOCKET s = ::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return qm::fail(system_message(WSAGetLastError()));
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
  if (::connect(s, sa, static_cast<int>(a.raw.size())) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return qm::fail(system_message(err));
    }
    WSAPOLLFD p{s, POLLWRNORM, 0};
    int n = WSAPoll(&p, 1, static_cast<INT>(ms));
    if (n == 0) {
      ::closesocket(s);
      return qm::fail("connection timed out");
    }
    int soerr = 0;
    int len = sizeof soerr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (n < 0 || soerr != 0) {
      std::string e = system_message(n < 0 ? WSAGetLastError() : soerr);
      ::closesocket(s);
      return qm::fail(e);
    }
  }
  nb = 0;
  ::ioctlsocket(s, FIONBIO, &nb);
  return static_cast<Socket>(s);
}

void set_timeouts(Socket s, std::uint32_t recv_ms, std::uint32_t send_ms) {
  DWORD r = recv_ms, w = send_ms;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w);
}

bool wait_readable(Socket s, std::uint32_t ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(static_cast<SOCKET>(s), &r);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return ::select(0, &r, nullptr, nullptr, &tv) > 0;
}

void close(Socket s) {
  if (s != -1) ::closesocket(static_cast<SOCKET>(s));
}

bool last_call_interrupted() { return WSAGetLastError() == WSAEINTR; }
bool last_call_timed_out() {
  const int e = WSAGetLastError();
  return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK;
}

}  // namespace platform::tcp
