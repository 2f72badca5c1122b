/*
 * Reports no Wine, because a POSIX build is not a Windows program.
 */
#include "platform/test_support.h"

namespace platform::testing {

bool UnderWine() { return false; }

}  // namespace platform::testing
