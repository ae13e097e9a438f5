#include <fcntl.h>

#include "ice/net.hpp"

namespace ice::sockopt {

// Linux reports no earlier ICMP errors on unconnected UDP sockets.
void quiet_udp_errors(boost::asio::ip::udp::socket&) {}

void keep_from_children(std::intptr_t native) {
  const int fd = static_cast<int>(native);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace ice::sockopt
