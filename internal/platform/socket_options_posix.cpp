#include <fcntl.h>
#include <sys/socket.h>

#include <system_error>

#include "platform/socket_options.h"

namespace platform {

void PrepareListener(std::intptr_t native_socket) {
  int on = 1;
  setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void KeepFromChildren(std::intptr_t native_socket) {
  const int fd = static_cast<int>(native_socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string SocketErrorText(int code) { return std::system_category().message(code); }

}  // namespace platform
