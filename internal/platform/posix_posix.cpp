/*
 * Turns errno values into errors and closes descriptors; Reset leaves -1, so repeating it is
 * harmless.
 */
#include "platform/posix.h"

#include <unistd.h>

#include <system_error>

namespace platform::posix {

Error SystemError(int code) { return Error(std::error_code(code, std::generic_category())); }

void Descriptor::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace platform::posix
