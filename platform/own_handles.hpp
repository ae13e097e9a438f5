#pragma once
// The host's sockets are its own. A child it starts (a system tool, an
// elevated copy, a program a viewer opens) must get no copy of them: a copy
// keeps a listening port bound after the host closed it, and keeps a
// connection the host ended open for its caller, until the child ends.
#include <cstdint>

namespace platform {

// The socket (a SOCKET or a file descriptor) is not passed on to children.
// Silent: a socket whose flag cannot be changed stays as it was.
void keep_from_children(std::intptr_t socket);

// The same for an open Asio socket or acceptor; nothing for a closed one.
template <class S>
void keep_socket_from_children(S& s) {
  if (s.is_open()) keep_from_children(static_cast<std::intptr_t>(s.native_handle()));
}

}  // namespace platform
