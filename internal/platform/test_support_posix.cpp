/*
 * Builds deep folder chains level by level, each made relative to its parent's descriptor.
 */
#include "platform/test_support_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/test_support.h"

namespace platform::testing {

bool UnderWine() { return false; }

int MakeChain(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, "d", 0700);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // At most two descriptors are open at once, whatever the depth.
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace platform::testing
