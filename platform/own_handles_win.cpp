#include <winsock2.h>
#include <windows.h>

#include "platform/own_handles.hpp"

namespace platform {

void keep_from_children(std::intptr_t socket) {
  if (socket == -1 || socket == 0) return;
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace platform
