/*
 * Hands the text to write(2) piece by piece until none is left or an error stops it.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console_internal.h"
#include "platform/posix.h"

namespace platform::internal {

Error WriteStream(Stream stream, std::string_view utf8) {
  const int fd = stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    const ssize_t n = write(fd, utf8.data(), utf8.size());
    if (n < 0) {
      // A signal came before any byte was taken: the same bytes go again.
      if (errno == EINTR) continue;
      return posix::SystemError();
    }
    // A pipe may take 3 of 5 bytes; the other 2 go next round.
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform::internal
