#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp.hpp"

namespace platform::tcp {

qm::Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return qm::fail(::gai_strerror(rc));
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
  const auto* sa = reinterpret_cast<const sockaddr*>(a.raw.data());
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qm::fail(std::strerror(errno));
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, sa, static_cast<socklen_t>(a.raw.size()));
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return qm::fail(e);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(ms));
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return qm::fail("connection timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      std::string e = std::strerror(n < 0 ? errno : err);
      ::close(fd);
      return qm::fail(e);
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<Socket>(fd);
}

void set_timeouts(Socket s, std::uint32_t recv_ms, std::uint32_t send_ms) {
  timeval r{static_cast<time_t>(recv_ms / 1000), static_cast<suseconds_t>((recv_ms % 1000) * 1000)};
  timeval w{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>((send_ms % 1000) * 1000)};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

bool wait_readable(Socket s, std::uint32_t ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(ms));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

void close(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

bool last_call_interrupted() { return errno == EINTR; }
bool last_call_timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace platform::tcp
