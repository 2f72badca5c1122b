#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <vector>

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

bool CanOpenMore(std::intptr_t native_socket, int count) {
  // The system tells the lowest free descriptor, not how many are free: the only sure answer
  // is to take them, briefly.
  std::vector<int> taken;
  taken.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(taken.size()) < count) {
    const int fd = fcntl(static_cast<int>(native_socket), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  const bool room = static_cast<int>(taken.size()) == count;
  for (int fd : taken) close(fd);
  return room;
}

}  // namespace platform
