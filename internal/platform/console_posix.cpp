#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/console.h"

namespace platform {

namespace {

Error WriteAll(int fd, std::string_view utf8) {
  while (!utf8.empty()) {
    const ssize_t n = write(fd, utf8.data(), utf8.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::error_code(errno, std::system_category()));
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteStdout(std::string_view utf8) {
  // Whatever the C library holds goes first, to keep the order of the output.
  std::fflush(stdout);
  return WriteAll(STDOUT_FILENO, utf8);
}

Error WriteStderr(std::string_view utf8) {
  std::fflush(stderr);
  return WriteAll(STDERR_FILENO, utf8);
}

}  // namespace platform
