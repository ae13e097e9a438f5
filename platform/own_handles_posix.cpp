#include <fcntl.h>

#include "platform/own_handles.hpp"

namespace platform {

void keep_from_children(std::intptr_t socket) {
  if (socket < 0) return;
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
