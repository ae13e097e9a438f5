#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/blocking_socket.hpp"
#include "platform/detail/sockaddr.hpp"

namespace platform::net {
namespace {

qm::Error sys_error(const char* what, int e) {
  qm::ErrorKind kind = qm::ErrorKind::other;
  if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) kind = qm::ErrorKind::timed_out;
  if (e == ECONNRESET || e == EPIPE) kind = qm::ErrorKind::closed;
  return qm::Error{std::string(what) + ": " + std::strerror(e), kind};
}

std::unexpected<qm::Error> last(const char* what) { return std::unexpected(sys_error(what, errno)); }

using detail::from_sockaddr;
using detail::to_sockaddr;

timeval to_timeval(std::chrono::milliseconds t) {
  long long ms = t.count() < 1 ? 1 : t.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

int poll_ms(std::chrono::milliseconds t) {
  long long ms = t.count() < 0 ? 0 : t.count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

Socket::~Socket() { close(); }

qm::Result<Socket> Socket::open_udp4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last("socket");
  return Socket(fd);
}

qm::Result<Socket> Socket::open_tcp(bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last("socket");
  return Socket(fd);
}

bool Socket::is_open() const { return h_ >= 0; }

void Socket::close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = -1;
}

qm::Result<void> Socket::bind(const Addr& a, bool reuse) {
  int fd = static_cast<int>(h_);
  if (reuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_storage ss;
  socklen_t n = to_sockaddr(a, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) return last("bind");
  return qm::ok();
}

qm::Result<void> Socket::set_recv_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  if (::setsockopt(static_cast<int>(h_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last("SO_RCVTIMEO");
  return qm::ok();
}

qm::Result<void> Socket::set_send_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  if (::setsockopt(static_cast<int>(h_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return last("SO_SNDTIMEO");
  return qm::ok();
}

qm::Result<void> Socket::connect(const Addr& a) {
  sockaddr_storage ss;
  socklen_t n = to_sockaddr(a, ss);
  if (::connect(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&ss), n) != 0) return last("connect");
  return qm::ok();
}

qm::Result<void> Socket::connect_within(const Addr& a, std::chrono::milliseconds t) {
  int fd = static_cast<int>(h_);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last("fcntl");
  sockaddr_storage ss;
  socklen_t n = to_sockaddr(a, ss);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), n);
  if (rc != 0) {
    if (errno != EINPROGRESS) return last("connect");
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, poll_ms(t));
    if (r < 0) return last("poll");
    if (r == 0) return qm::fail(qm::ErrorKind::timed_out, "connect: timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last("SO_ERROR");
    if (err != 0) return std::unexpected(sys_error("connect", err));
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return last("fcntl");
  return qm::ok();
}

qm::Result<Addr> Socket::local_address() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (::getsockname(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return last("getsockname");
  return from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

qm::Result<std::size_t> Socket::send(std::span<const char> b) {
  ssize_t r = ::send(static_cast<int>(h_), b.data(), b.size(), MSG_NOSIGNAL);
  if (r < 0) return last("send");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::recv(std::span<char> b) {
  ssize_t r = ::recv(static_cast<int>(h_), b.data(), b.size(), 0);
  if (r < 0) return last("recv");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::send_to(const Addr& to, std::span<const char> b) {
  sockaddr_storage ss;
  socklen_t n = to_sockaddr(to, ss);
  ssize_t r = ::sendto(static_cast<int>(h_), b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), n);
  if (r < 0) return last("sendto");
  return static_cast<std::size_t>(r);
}

qm::Result<std::size_t> Socket::recv_from(std::span<char> b, Addr* from) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  ssize_t r = ::recvfrom(static_cast<int>(h_), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &n);
  if (r < 0) return last("recvfrom");
  if (from) *from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return static_cast<std::size_t>(r);
}

qm::Result<void> Socket::listen() {
  if (::listen(static_cast<int>(h_), 16) != 0) return last("listen");
  return qm::ok();
}

qm::Result<Socket> Socket::accept(Addr* from) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  int fd = ::accept4(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&ss), &n, SOCK_CLOEXEC);
  if (fd < 0) return last("accept");
  if (from) *from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return Socket(fd);
}

qm::Result<void> Socket::join_group(std::uint32_t group, std::uint32_t iface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(iface);
  if (::setsockopt(static_cast<int>(h_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    return last("IP_ADD_MEMBERSHIP");
  return qm::ok();
}

qm::Result<void> Socket::set_multicast_interface(std::uint32_t iface) {
  in_addr a{};
  a.s_addr = htonl(iface);
  if (::setsockopt(static_cast<int>(h_), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
    return last("IP_MULTICAST_IF");
  return qm::ok();
}

qm::Result<bool> Socket::wait_readable(std::chrono::milliseconds t) {
  pollfd p{static_cast<int>(h_), POLLIN, 0};
  int r = ::poll(&p, 1, poll_ms(t));
  if (r < 0) return last("poll");
  return r > 0;
}

qm::Result<std::vector<Addr>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return qm::fail(std::string("getaddrinfo: ") + ::gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* i = list; i; i = i->ai_next)
    if (i->ai_addr && (i->ai_family == AF_INET || i->ai_family == AF_INET6)) out.push_back(from_sockaddr(i->ai_addr));
  ::freeaddrinfo(list);
  return out;
}

}  // namespace platform::net
