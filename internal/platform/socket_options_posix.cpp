#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/socket_options.h"

namespace platform {

void PrepareListener(std::intptr_t native_socket) {
  int on = 1;
  setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void KeepFromChildren(std::intptr_t native_socket) {
  const int fd = static_cast<int>(native_socket);
  // The flags are read first so that adding FD_CLOEXEC keeps the others; a negative result is an
  // error, not flags to write back.
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string SocketErrorText(int code) { return std::system_category().message(code); }

bool CanOpenMore(int count) {
  // Counted, never tried by taking descriptors: a probe that takes the free ones, however
  // briefly, makes the very opens it is meant to leave room for (the removal of the editor's
  // folder, the next editor's pipes) fail on other threads meanwhile.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) {
    // A full table leaves no descriptor to list it with; without /proc there is nothing to
    // count by, and the removal keeps a reserve of its own.
    return ec != std::errc::too_many_files_open && ec != std::errc::too_many_files_open_in_system;
  }
  rlim_t open = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) ++open;
  // The listing's own descriptor was one of them, and is closed again.
  return open - 1 + static_cast<rlim_t>(count) <= limit.rlim_cur;
}

}  // namespace platform
