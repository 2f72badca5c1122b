#include "platform/console.h"

#include <cstdio>

#include "platform/console_internal.h"

namespace platform {

// Whatever the C library holds goes first, to keep the order of the output. A failed flush
// needs no word of its own: the write that follows reaches the same stream and reports.
Error WriteStdout(std::string_view utf8) {
  static_cast<void>(std::fflush(stdout));
  return internal::WriteStream(internal::Stream::kStdout, utf8);
}

Error WriteStderr(std::string_view utf8) {
  static_cast<void>(std::fflush(stderr));
  return internal::WriteStream(internal::Stream::kStderr, utf8);
}

}  // namespace platform
