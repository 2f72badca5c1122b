// Linked into the tests' build of the package only: the time limits pass twenty times faster.
#include "localweb/time_limits.h"

namespace localweb::internal {

const int kTimeLimitDivisor = 20;

}  // namespace localweb::internal
