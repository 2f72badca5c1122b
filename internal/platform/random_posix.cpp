/*
 * Fills the span from getrandom, asking again until no byte is left.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/posix.h"
#include "platform/random.h"

namespace platform {

Error FillRandom(std::span<std::byte> out) {
  while (!out.empty()) {
    // Flags 0 waits until the kernel's source is seeded.
    ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::SystemError();
    }
    // A call may return short: 256 of 300 bytes leaves 44.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform
