/*
 * Drains a process's output in small chunks; an error ends it like end of output.
 */
#include "platform/test_support.h"

namespace platform::testing {

std::string ReadAll(OutputPipe& out) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto [n, err] = out.Read(buffer);
    if (err || n == 0) return text;
    text.append(buffer, n);
  }
}

}  // namespace platform::testing
