#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/blocking_socket.hpp"
#include "platform/detail/sockaddr.hpp"

namespace platform::net {
namespace {

// Winsock wants one start-up per process before the first socket.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ready;
}

qm::Error sys_error(const char* what, int e) {
  qm::ErrorKind kind = qm::ErrorKind::other;
  if (e == WSAETIMEDOUT || e == WSAEWOULDBLOCK) kind = qm::ErrorKind::timed_out;
  if (e == WSAECONNRESET || e == WSAECONNABORTED) kind = qm::ErrorKind::closed;
  return qm::Error{std::string(what) + ": winsock error " + std::to_string(e), kind};
}

std::unexpected<qm::Error> last(const char* what) { return std::unexpected(sys_error(what, WSAGetLastError())); }

SOCKET raw(std::intptr_t h) { return static_cast<SOCKET>(h); }

using detail::from_sockaddr;
using detail::to_sockaddr;

DWORD to_dword_ms(std::chrono::milliseconds t) {
  long long ms = t.count() < 1 ? 1 : t.count();
  return ms > 0xffffffffLL ? 0xffffffffUL : static_cast<DWORD>(ms);
}

timeval to_timeval(std::chrono::milliseconds t) {
  long long ms = t.count() < 0 ? 0 : t.count();
  if (ms > 0x7fffffffLL * 1000) ms = 0x7fffffffLL * 1000;
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

int clamp_len(std::size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

Socket::~Socket() { close(); }

qm::Result<Socket> Socket::open_udp4() {
  if (!winsock_ready()) return qm::fail("winsock did not start");
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last("socket");
  // An ICMP "port unreachable" for an earlier send is no reason to fail a
  // later receive.
  BOOL off = FALSE;
  DWORD got = 0;
  ::WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  return Socket(static_cast<std::intptr_t>(s));
}

qm::Result<Socket> Socket::open_tcp(bool v6) {
  if (!winsock_ready()) return qm::fail("winsock did not start");
  SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last("socket");
  return Socket(static_cast<std::intptr_t>(s));
}

bool Socket::is_open() const { return h_ != -1; }

void Socket::close() {
  if (h_ != -1) ::closesocket(raw(h_));
  h_ = -1;
}

qm::Result<void> Socket::bind(const Addr& a, bool reuse) {
  if (reuse) {
    BOOL one = TRUE;
    ::setsockopt(raw(h_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  }
  sockaddr_storage ss;
  int n = to_sockaddr(a, ss);
  if (::bind(raw(h_), reinterpret_cast<sockaddr*>(&ss), n) != 0) return last("bind");
  return qm::ok();
}

qm::Result<void> Socket::set_recv_timeout(std::chrono::milliseconds t) {
  DWORD ms = to_dword_ms(t);
  if (::setsockopt(raw(h_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return last("SO_RCVTIMEO");
  return qm::ok();
}

qm::Result<void> Socket::set_send_timeout(std::chrono::milliseconds t) {
  DWORD ms = to_dword_ms(t);
  if (::setsockopt(raw(h_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return last("SO_SNDTIMEO");
  return qm::ok();
}

qm::Result<void> Socket::connect(const Addr& a) {
  sockaddr_storage ss;
  int n = to_sockaddr(a, ss);
  if (::connect(raw(h_), reinterpret_cast<sockaddr*>(&ss), n) != 0) return last("connect");
  return qm::ok();
}

qm::Result<void> Socket::connect_within(const Addr& a, std::chrono::milliseconds t) {
  u_long on = 1;
  if (::ioctlsocket(raw(h_), FIONBIO, &on) != 0) return last("FIONBIO");
  sockaddr_storage ss;
  int n = to_sockaddr(a, ss);
  if (::connect(raw(h_), reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return last("connect");
    fd_set w, x;
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(raw(h_), &w);
    FD_SET(raw(h_), &x);
    timeval tv = to_timeval(t);
    int r = ::select(0, nullptr, &w, &x, &tv);
    if (r == SOCKET_ERROR) return last("select");
    if (r == 0) return qm::fail(qm::ErrorKind::timed_out, "connect: timed out");
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(raw(h_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return last("SO_ERROR");
    if (err != 0 || FD_ISSET(raw(h_), &x)) return std::unexpected(sys_error("connect", err ? err : WSAECONNREFUSED));
  }
  u_long off = 0;
  if (::ioctlsocket(raw(h_), FIONBIO, &off) != 0) return last("FIONBIO");
  return qm::ok();
}

qm::Result<Addr> Socket::local_address() const {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (::getsockname(raw(h_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return last("getsockname");
  return from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

qm::Result<std::size_t> Socket::send(std::span<const char> b) {
  int r = ::send(raw(h_), b.data(), clamp_len(b.size()), 0);
  if (r == SOCKET_ERROR) return last("send");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::recv(std::span<char> b) {
  int r = ::recv(raw(h_), b.data(), clamp_len(b.size()), 0);
  if (r == SOCKET_ERROR) return last("recv");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::send_to(const Addr& to, std::span<const char> b) {
  sockaddr_storage ss;
  int n = to_sockaddr(to, ss);
  int r = ::sendto(raw(h_), b.data(), clamp_len(b.size()), 0, reinterpret_cast<sockaddr*>(&ss), n);
  if (r == SOCKET_ERROR) return last("sendto");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::recv_from(std::span<char> b, Addr* from) {
  sockaddr_storage ss{};
  int n = sizeof ss;
  int r = ::recvfrom(raw(h_), b.data(), clamp_len(b.size()), 0, reinterpret_cast<sockaddr*>(&ss), &n);
  std::size_t got = static_cast<std::size_t>(r);
  if (r == SOCKET_ERROR) {
    // A datagram longer than the buffer fills it, as elsewhere.
    if (WSAGetLastError() != WSAEMSGSIZE) return last("recvfrom");
    got = b.size();
  }
  if (from) *from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return got;
}

qm::Result<void> Socket::listen() {
  if (::listen(raw(h_), 16) != 0) return last("listen");
  return qm::ok();
}

qm::Result<Socket> Socket::accept(Addr* from) {
  sockaddr_storage ss{};
  int n = sizeof ss;
  SOCKET s = ::accept(raw(h_), reinterpret_cast<sockaddr*>(&ss), &n);
  if (s == INVALID_SOCKET) return last("accept");
  // Kept from children as its listener is.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (from) *from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return Socket(static_cast<std::intptr_t>(s));
}

qm::Result<void> Socket::join_group(std::uint32_t group, std::uint32_t iface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(iface);
  if (::setsockopt(raw(h_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m) != 0)
    return last("IP_ADD_MEMBERSHIP");
  return qm::ok();
}

qm::Result<void> Socket::set_multicast_interface(std::uint32_t iface) {
  in_addr a{};
  a.s_addr = htonl(iface);
  if (::setsockopt(raw(h_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a) != 0)
    return last("IP_MULTICAST_IF");
  return qm::ok();
}

qm::Result<bool> Socket::wait_readable(std::chrono::milliseconds t) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(raw(h_), &r);
  timeval tv = to_timeval(t);
  int n = ::select(0, &r, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return last("select");
  return n > 0;
}

qm::Result<std::vector<Addr>> resolve(const std::string& host, std::uint16_t port) {
  if (!winsock_ready()) return qm::fail("winsock did not start");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return qm::fail("getaddrinfo: winsock error " + std::to_string(rc));
  std::vector<Addr> out;
  for (addrinfo* i = list; i; i = i->ai_next)
    if (i->ai_addr && (i->ai_family == AF_INET || i->ai_family == AF_INET6)) out.push_back(from_sockaddr(i->ai_addr));
  ::freeaddrinfo(list);
  return out;
}

}  // namespace platform::net
